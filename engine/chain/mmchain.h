// Everything of the processing chain in one include.
#pragma once

#include "engine/chain/mmdsp.h"
#include "engine/chain/mmdspinterface.h"
#include "engine/chain/mmdspthread.h"
#include "engine/chain/mmsound.h"
#include "engine/chain/mmutil.h"
#include "engine/chain/mmwavehdr.h"
