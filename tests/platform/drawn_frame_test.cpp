/*
 * Checks that DrawnFrame, once given a frame's draw data and clear colour with Keep, answers
 * Matches by the contents drawn and not by where they are stored. Frame builds hand-made
 * ImDrawData whose CmdLists points into its own owned lists, so a copy holds equal contents in
 * separate buffers. The tests cover matching copies, the empty and invalid cases, a single changed
 * property at a time, and real Dear ImGui passes over an unchanged or changed screen.
 */
#include "platform/drawn_frame.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/headless_imgui.h"

namespace {

// The clear colour handed to Keep and Matches; only the clear-colour case in the change table
// departs from it.
const ImVec4 kBackground(18 / 255.0f, 18 / 255.0f, 18 / 255.0f, 1.0f);

// A frame of hand-made command lists: two quads under two textures in the first list, one in the
// second, as Dear ImGui lays them out.
class Frame {
 public:
  // List 0 gets two quads, at x 0 with texture 1 and at x 10 with texture 2 (8 vertices, 12
  // indices, 2 commands); list 1 gets one quad at x 1 with texture 1.
  Frame() {
    for (int l = 0; l < 2; ++l) {
      auto list = std::make_unique<ImDrawList>(nullptr);
      for (int q = 0; q < 2 - l; ++q) AddQuad(*list, float(10 * q + l), ImTextureID(intptr_t(q + 1)));
      lists_.push_back(std::move(list));
    }
    Relink();
  }
  // Delegating first gives this copy lists of its own; the buffers are then copied list by list
  // over the lists the default constructor made, and Relink repoints CmdLists, which data =
  // other.data had left aimed at the other frame's pointer array.
  Frame(const Frame& other) : Frame() {
    for (size_t l = 0; l < lists_.size(); ++l) {
      lists_[l]->VtxBuffer = other.lists_[l]->VtxBuffer;
      lists_[l]->IdxBuffer = other.lists_[l]->IdxBuffer;
      lists_[l]->CmdBuffer = other.lists_[l]->CmdBuffer;
    }
    data = other.data;
    Relink();
  }
  ImDrawList& list(size_t l) { return *lists_[l]; }
  // The extra list holds one quad at x 50; Relink raises CmdListsCount to 3.
  void AddList() {
    auto list = std::make_unique<ImDrawList>(nullptr);
    AddQuad(*list, 50, ImTextureID(intptr_t(1)));
    lists_.push_back(std::move(list));
    Relink();
  }

  ImDrawData data;

 private:
  // Corner bit 0 moves x by 8 and bit 1 moves y by 8, so corner 3 sits at (at + 8, 8) with uv (1,
  // 1); the indices 0,1,2 and 2,1,3 form two triangles offset by the list's vertex count so far.
  static void AddQuad(ImDrawList& list, float at, ImTextureID texture) {
    const auto first = static_cast<ImDrawIdx>(list.VtxBuffer.Size);
    for (int corner = 0; corner < 4; ++corner) {
      ImDrawVert vertex;
      vertex.pos = ImVec2(at + float(corner & 1) * 8, float(corner >> 1) * 8);
      vertex.uv = ImVec2(float(corner & 1), float(corner >> 1));
      vertex.col = 0xFF808080;
      list.VtxBuffer.push_back(vertex);
    }
    for (int offset : {0, 1, 2, 2, 1, 3}) list.IdxBuffer.push_back(ImDrawIdx(first + offset));
    ImDrawCmd command;
    command.ClipRect = ImVec4(0, 0, 500, 200);
    command.TextureId = texture;
    // Points at the six indices just added, e.g. 6 for the second quad of list 0; VtxOffset keeps
    // its default.
    command.IdxOffset = static_cast<unsigned int>(list.IdxBuffer.Size - 6);
    command.ElemCount = 6;
    list.CmdBuffer.push_back(command);
  }
  // Rebuilt after every change to lists_, since CmdLists points into pointers_ storage.
  // DisplaySize is set only while still zero, so a copied or changed size survives relinking,
  // while FramebufferScale goes back to 1.
  void Relink() {
    pointers_.clear();
    for (auto& list : lists_) pointers_.push_back(list.get());
    data.Valid = true;
    data.CmdLists = pointers_.data();
    data.CmdListsCount = static_cast<int>(pointers_.size());
    if (data.DisplaySize.x == 0) data.DisplaySize = ImVec2(500, 200);
    data.FramebufferScale = ImVec2(1, 1);
  }

  std::vector<std::unique_ptr<ImDrawList>> lists_;
  std::vector<ImDrawList*> pointers_;
};

}  // namespace

// second has the same contents in other buffers, so a match cannot come from comparing addresses;
// the original must still match too.
TEST(DrawnFrameTest, TheSameContentsInOtherBuffersMatch) {
  Frame first;
  DrawnFrame kept;
  kept.Keep(first.data, kBackground);
  const Frame second(first);
  EXPECT_TRUE(kept.Matches(second.data, kBackground));
  EXPECT_TRUE(kept.Matches(first.data, kBackground));
}

// A fresh DrawnFrame and one after Forget match nothing, and invalid draw data, once kept, does
// not even match itself.
TEST(DrawnFrameTest, NothingKeptMatchesNothing) {
  const Frame frame;
  DrawnFrame kept;
  EXPECT_FALSE(kept.Matches(frame.data, kBackground));
  kept.Keep(frame.data, kBackground);
  kept.Forget();
  EXPECT_FALSE(kept.Matches(frame.data, kBackground));

  Frame invalid;
  invalid.data.Valid = false;
  kept.Keep(invalid.data, kBackground);
  EXPECT_FALSE(kept.Matches(invalid.data, kBackground));
}

// Every part of what a frame draws, changed alone, makes it a different frame. The kept frame is
// a copy: the change is made to the very buffers that were kept.
TEST(DrawnFrameTest, AnyChangeToWhatIsDrawnMakesAnotherFrame) {
  // Each entry alters one value from the constructor's layout: list 0's index 7 points at vertex 5
  // and becomes 4, element count drops from 6 to 3, index offset from 6 to 0.
  const std::vector<std::pair<std::string, std::function<void(Frame&, ImVec4&)>>> changes = {
      {"vertex position", [](Frame& f, ImVec4&) { f.list(1).VtxBuffer[3].pos.x += 1; }},
      {"texture coordinate", [](Frame& f, ImVec4&) { f.list(0).VtxBuffer[5].uv.y = 0.5f; }},
      {"vertex colour (a hovered button)", [](Frame& f, ImVec4&) { f.list(0).VtxBuffer[0].col = 0xFF454545; }},
      {"index", [](Frame& f, ImVec4&) { f.list(0).IdxBuffer[7] = 4; }},
      {"one more vertex", [](Frame& f, ImVec4&) { f.list(1).VtxBuffer.push_back(f.list(1).VtxBuffer[0]); }},
      {"one more index", [](Frame& f, ImVec4&) { f.list(1).IdxBuffer.push_back(0); }},
      {"clip rectangle", [](Frame& f, ImVec4&) { f.list(0).CmdBuffer[1].ClipRect.z = 499; }},
      {"texture", [](Frame& f, ImVec4&) { f.list(0).CmdBuffer[0].TextureId = ImTextureID(intptr_t(7)); }},
      {"element count", [](Frame& f, ImVec4&) { f.list(0).CmdBuffer[1].ElemCount = 3; }},
      {"index offset", [](Frame& f, ImVec4&) { f.list(0).CmdBuffer[1].IdxOffset = 0; }},
      {"vertex offset", [](Frame& f, ImVec4&) { f.list(1).CmdBuffer[0].VtxOffset = 1; }},
      {"callback data", [](Frame& f, ImVec4&) { f.list(1).CmdBuffer[0].UserCallbackData = &f; }},
      {"one more command", [](Frame& f, ImVec4&) { f.list(1).CmdBuffer.push_back(f.list(1).CmdBuffer[0]); }},
      {"one more command list", [](Frame& f, ImVec4&) { f.AddList(); }},
      {"display size", [](Frame& f, ImVec4&) { f.data.DisplaySize = ImVec2(640, 200); }},
      {"display position", [](Frame& f, ImVec4&) { f.data.DisplayPos = ImVec2(0, 1); }},
      {"framebuffer scale", [](Frame& f, ImVec4&) { f.data.FramebufferScale = ImVec2(2, 2); }},
      {"clear colour", [](Frame&, ImVec4& clear) { clear.w = 0.5f; }},
  };
  for (const auto& [what, change] : changes) {
    SCOPED_TRACE(what);
    Frame frame;
    DrawnFrame kept;
    kept.Keep(frame.data, kBackground);
    ImVec4 clear = kBackground;
    // The change comes after Keep, on the same buffers; the clear colour is passed by reference so
    // its case changes nothing else.
    change(frame, clear);
    EXPECT_FALSE(kept.Matches(frame.data, clear));
    // Kept anew, the changed frame is the one that matches.
    kept.Keep(frame.data, clear);
    EXPECT_TRUE(kept.Matches(frame.data, clear));
  }
}

// Dear ImGui itself builds the same draw data for the same screen pass after pass, and other draw
// data once a shown value changes.
TEST(DrawnFrameTest, DearImGuiRepeatsAnUnchangedScreen) {
  // GetDrawData belongs to the context and is rebuilt by the next Render, so each pass's result is
  // used before the next call.
  CreateHeadlessImGuiContext();
  const auto pass = [](const char* text, float fraction) {
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("Zelk", nullptr, ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize);
    ImGui::TextUnformatted(text);
    ImGui::ProgressBar(fraction);
    ImGui::Button("Exit");
    ImGui::End();
    ImGui::Render();
    return ImGui::GetDrawData();
  };

  DrawnFrame kept;
  pass("Downloading", 0.25f);  // the first frames settle the window's size
  pass("Downloading", 0.25f);
  kept.Keep(*pass("Downloading", 0.25f), kBackground);
  EXPECT_TRUE(kept.Matches(*pass("Downloading", 0.25f), kBackground));
  EXPECT_FALSE(kept.Matches(*pass("Downloading", 0.26f), kBackground));
  EXPECT_FALSE(kept.Matches(*pass("Unpacking", 0.25f), kBackground));
  // Back on the first screen it matches again: Matches left the kept frame as it was.
  EXPECT_TRUE(kept.Matches(*pass("Downloading", 0.25f), kBackground));
  ImGui::DestroyContext();
}
