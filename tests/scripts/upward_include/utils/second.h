#pragma once
// A module whose .cpp includes first.h back.
