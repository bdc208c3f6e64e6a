/*
 * Compares a frame's draw data with a flat copy of the last kept one. Keep appends every command
 * list's vertices, indices and commands to three shared arrays and records each list's counts in
 * lists_. Matches walks the incoming lists in the same order, moving running offsets through those
 * arrays. Forget clears everything, and Keep calls it first, so a kept frame never mixes with an
 * older one.
 */
#include "platform/drawn_frame.h"

#include <cstring>

namespace {

// Vertices are compared as bytes: position, texture coordinate and colour, without padding.
static_assert(sizeof(ImDrawVert) == sizeof(ImVec2) * 2 + sizeof(ImU32));

bool Same(const ImVec2& a, const ImVec2& b) { return a.x == b.x && a.y == b.y; }
bool Same(const ImVec4& a, const ImVec4& b) {
  return a.x == b.x && a.y == b.y && a.z == b.z && a.w == b.w;
}

bool Same(const ImDrawCmd& a, const ImDrawCmd& b) {
  return Same(a.ClipRect, b.ClipRect) && a.TextureId == b.TextureId &&
         a.VtxOffset == b.VtxOffset && a.IdxOffset == b.IdxOffset && a.ElemCount == b.ElemCount &&
         a.UserCallback == b.UserCallback && a.UserCallbackData == b.UserCallbackData;
}

}  // namespace

bool DrawnFrame::Matches(const ImDrawData& draw_data, const ImVec4& clear_colour) const {
  // Cheap checks come first: no kept frame, or a changed clear colour, display rectangle, scale or
  // list count, ends the comparison before any buffer is read.
  if (!kept_ || !draw_data.Valid || !Same(clear_colour, clear_colour_) ||
      !Same(draw_data.DisplayPos, display_pos_) || !Same(draw_data.DisplaySize, display_size_) ||
      !Same(draw_data.FramebufferScale, framebuffer_scale_) ||
      static_cast<size_t>(draw_data.CmdListsCount) != lists_.size()) {
    return false;
  }
  // Running starts of the current list within the flat arrays; for example, after lists of 4 and 6
  // vertices, the third list's vertices start at 10.
  size_t vertex = 0, index = 0, command = 0;
  for (int i = 0; i < draw_data.CmdListsCount; ++i) {
    const ImDrawList& list = *draw_data.CmdLists[i];
    const ListSizes& sizes = lists_[static_cast<size_t>(i)];
    // The sizes are checked before memcmp, so the kept arrays are never read past what this list
    // stored.
    if (list.VtxBuffer.Size != sizes.vertices || list.IdxBuffer.Size != sizes.indices ||
        list.CmdBuffer.Size != sizes.commands) {
      return false;
    }
    if (std::memcmp(list.VtxBuffer.Data, vertices_.data() + vertex,
                    sizeof(ImDrawVert) * static_cast<size_t>(sizes.vertices)) != 0 ||
        std::memcmp(list.IdxBuffer.Data, indices_.data() + index,
                    sizeof(ImDrawIdx) * static_cast<size_t>(sizes.indices)) != 0) {
      return false;
    }
    for (int c = 0; c < sizes.commands; ++c) {
      if (!Same(list.CmdBuffer.Data[c], commands_[command + static_cast<size_t>(c)])) return false;
    }
    vertex += static_cast<size_t>(sizes.vertices);
    index += static_cast<size_t>(sizes.indices);
    command += static_cast<size_t>(sizes.commands);
  }
  return true;
}

void DrawnFrame::Keep(const ImDrawData& draw_data, const ImVec4& clear_colour) {
  Forget();
  // Invalid draw data leaves nothing kept, so the next Matches returns false.
  if (!draw_data.Valid) return;
  clear_colour_ = clear_colour;
  display_pos_ = draw_data.DisplayPos;
  display_size_ = draw_data.DisplaySize;
  framebuffer_scale_ = draw_data.FramebufferScale;
  for (int i = 0; i < draw_data.CmdListsCount; ++i) {
    const ImDrawList& list = *draw_data.CmdLists[i];
    lists_.push_back({list.VtxBuffer.Size, list.IdxBuffer.Size, list.CmdBuffer.Size});
    vertices_.insert(vertices_.end(), list.VtxBuffer.begin(), list.VtxBuffer.end());
    indices_.insert(indices_.end(), list.IdxBuffer.begin(), list.IdxBuffer.end());
    commands_.insert(commands_.end(), list.CmdBuffer.begin(), list.CmdBuffer.end());
  }
  kept_ = true;
}

void DrawnFrame::Forget() {
  kept_ = false;
  lists_.clear();
  vertices_.clear();
  indices_.clear();
  commands_.clear();
}
