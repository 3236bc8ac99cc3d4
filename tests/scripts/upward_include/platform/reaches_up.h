#pragma once
// A platform header reaching up into utils: the include check must refuse it.
#include "utils/paths.h"
