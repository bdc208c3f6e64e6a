// What one presented frame drew, kept to tell whether the next frame would draw the same pixels.
// A waiting screen builds the same draw data pass after pass; rendering and presenting it again
// changes nothing on the screen, and on a software renderer it is most of the cost of the pass.
#pragma once

#include <imgui.h>

#include <vector>

class DrawnFrame {
 public:
  // True when `draw_data`, cleared to `clear_colour`, draws what the kept frame drew: the same
  // display rectangle and scale, the same command lists with the same vertices, indices and
  // commands (clip rectangles, textures, offsets, counts, callbacks). Textures are compared by
  // their identifiers: the launcher never changes a texture's pixels once it is uploaded. False
  // while nothing is kept.
  bool Matches(const ImDrawData& draw_data, const ImVec4& clear_colour) const;
  // Keeps a copy of `draw_data` and `clear_colour` in place of the kept frame.
  void Keep(const ImDrawData& draw_data, const ImVec4& clear_colour);
  // Nothing is kept: the next frame matches nothing.
  void Forget();

 private:
  struct ListSizes {
    int vertices = 0;
    int indices = 0;
    int commands = 0;
  };

  bool kept_ = false;
  ImVec4 clear_colour_;
  ImVec2 display_pos_;
  ImVec2 display_size_;
  ImVec2 framebuffer_scale_;
  std::vector<ListSizes> lists_;
  std::vector<ImDrawVert> vertices_;
  std::vector<ImDrawIdx> indices_;
  std::vector<ImDrawCmd> commands_;
};
