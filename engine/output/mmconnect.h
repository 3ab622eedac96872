// The connector: played buffers to level meters, paced to the sound.
