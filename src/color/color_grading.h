// The editing library's colour operations in one include: the colour effect filter builders and their order,
// the basic tone and finish effects, the look presets with the grade-point converters, and the whole-file
// grade tools with their assistant schemas. Each header states its own contract.
#pragma once

#include "color/basic_tone.h"
#include "color/color_effects.h"
#include "color/grade_numbers.h"
#include "color/grade_presets.h"
#include "color/grade_tools.h"
