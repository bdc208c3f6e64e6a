// A Dear ImGui context without a window, for tests that build frames in-process: the launcher's
// 500 x 200 display, a 60 Hz frame time and the font atlas built, as the window host would have it.
#pragma once

#include <imgui.h>

inline void CreateHeadlessImGuiContext() {
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.DisplaySize = ImVec2(500, 200);
  io.DeltaTime = 1.0f / 60.0f;
  unsigned char* pixels = nullptr;
  int width = 0, height = 0;
  io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
}
