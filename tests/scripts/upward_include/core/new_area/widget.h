#pragma once
// An area missing from the ranks of core: the check must ask for it to be added.
#include "core/account/sign_in.h"
