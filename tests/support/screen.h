// What the launcher's 500 x 200 window shows, as tests look at it: the colours a screenshot
// shows and the points of the screen kit's buttons, in window coordinates.
#pragma once

#include <cstdint>
#include <ostream>

struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Rgb& colour);

// The launcher style's colours.
inline constexpr Rgb kWindowBackground{18, 18, 18};
inline constexpr Rgb kButtonColour{35, 35, 35};
inline constexpr Rgb kButtonHoveredColour{69, 69, 69};
inline constexpr Rgb kButtonActiveColour{90, 90, 90};
// The progress bar's fill and the logo's rounded square.
inline constexpr Rgb kAccentColour{0, 77, 64};
// The logo's glyph.
inline constexpr Rgb kLogoGlyphColour{224, 242, 241};

struct ScreenPoint {
  int x = 0;
  int y = 0;
};

// The centres of the screen kit's 100 x 30 buttons, all at y = 125..155: the bottom button alone
// ("Exit" of a failure screen, "Launch"), or a pair ("Install", "Uninstall" or "Retry" on the
// left, "Exit" or "Cancel" on the right).
inline constexpr ScreenPoint kCentreButton{250, 140};
inline constexpr ScreenPoint kLeftButton{150, 140};
inline constexpr ScreenPoint kRightButton{350, 140};
