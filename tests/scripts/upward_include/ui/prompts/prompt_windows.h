#pragma once
// prompts may include assistant, which sits below it.
#include "ui/assistant/assistant_window.h"
