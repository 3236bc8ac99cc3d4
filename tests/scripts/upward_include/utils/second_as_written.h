#pragma once
// Part of the second module: implemented in second.cpp, so its include of
// second.h is no cycle.
#include "utils/second.h"
