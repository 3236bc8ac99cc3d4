#pragma once
// assistant sits below prompts: with prompts/prompt_windows.h this closes a folder cycle the check must refuse.
#include "ui/prompts/prompt_windows.h"
