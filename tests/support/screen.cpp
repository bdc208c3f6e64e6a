/*
 * Prints an Rgb as rgb(r, g, b); int() makes the uint8_t channels print as numbers rather than
 * characters.
 */
#include "support/screen.h"

std::ostream& operator<<(std::ostream& out, const Rgb& colour) {
  return out << "rgb(" << int(colour.r) << ", " << int(colour.g) << ", " << int(colour.b) << ")";
}
