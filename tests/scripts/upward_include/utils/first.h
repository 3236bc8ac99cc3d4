#pragma once
// Reaches a module that reaches back.
#include "utils/second.h"
