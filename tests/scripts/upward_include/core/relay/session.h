#pragma once
// relay may include account, which sits below it.
#include "core/account/sign_in.h"
