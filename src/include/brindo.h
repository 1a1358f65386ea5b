// Everything a host of the SDK includes. Link with -lbrindo.
#pragma once

#include "ZVLiveCommon.h"
#include "ZVLivePlayer.h"
#include "ZVLivePusher.h"
