#include "utils/second.h"
#include "utils/second_as_written.h"

#include "utils/first.h"
