// The doctor: runs every check in a fixed order and counts the findings by level.
#pragma once

#include "vrel/outcomes.hpp"

namespace vrel {

// Always gives a report; problems met by a check become findings of that check.
DoctorOutcome doctor_result(bool fix);

}  // namespace vrel
