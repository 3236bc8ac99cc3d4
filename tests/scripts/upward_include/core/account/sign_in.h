#pragma once
// account sits below relay: with relay/session.h this closes a cycle the check must refuse.
#include "core/relay/session.h"
