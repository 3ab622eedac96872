// Everything of the engine's support layer in one include.
#pragma once

#include "engine/chain/mmdisk.h"
#include "engine/chain/mmexcept.h"
#include "engine/chain/mmglobalmem.h"
#include "engine/chain/mmhooks.h"
#include "engine/chain/mmmath.h"
#include "engine/chain/mmmessages.h"
#include "engine/chain/mmobject.h"
#include "engine/chain/mmroutines.h"
#include "engine/chain/mmthread.h"
#include "engine/chain/mmtime.h"
#include "engine/chain/mmtypes.h"
#include "engine/chain/osflags.h"
