#include "window/window_fonts.hpp"

#include <span>
#include <string_view>

#include "fonts/pretendard.hpp"
#include "texts.hpp"

namespace qx_host::window {

ImFont* Fonts::for_text(const Text& text) const {
  if (text.family == Family::Semibold) return text.size >= NUMBER_SIZE ? semibold_54 : semibold_22;
  if (text.size <= SENDER_SIZE) return regular_13;
  if (text.size >= BUTTON_SIZE) return regular_16;
  return regular_15;
}

namespace {

using Face = std::span<const std::uint8_t>;

ImFont* add(ImGuiIO& io, Face face, float pixels, const ImWchar* ranges, bool merge) {
  ImFontConfig config;
  config.FontDataOwnedByAtlas = false;  // static data: the atlas must not free it
  config.MergeMode = merge;             // glyphs already there win
  config.OversampleH = 1;
  config.PixelSnapH = true;
  return io.Fonts->AddFontFromMemoryTTF(const_cast<std::uint8_t*>(face.data()), static_cast<int>(face.size()), pixels,
                                        &config, ranges);
}

// A build made before the faces were fetched: the toolkit's own face, which has no Korean glyphs.
Fonts default_fonts(ImGuiIO& io, float scale) {
  Fonts fonts;
  auto sized = [&](float points) {
    ImFontConfig config;
    config.SizePixels = points * scale;
    return io.Fonts->AddFontDefault(&config);
  };
  fonts.regular_15 = sized(BODY_SIZE);
  fonts.regular_13 = sized(SENDER_SIZE);
  fonts.regular_16 = sized(BUTTON_SIZE);
  fonts.semibold_22 = sized(HEADING_SIZE);
  fonts.semibold_54 = sized(NUMBER_SIZE);
  return fonts;
}

}  // namespace

Fonts load_fonts(ImGuiIO& io, float scale) {
  const Face regular = fonts::pretendard_regular();
  const Face semibold = fonts::pretendard_semibold();
  if (regular.empty() || semibold.empty()) return default_fonts(io, scale);

  // Korean and Latin, plus the ellipsis of shortened names.
  static ImVector<ImWchar> text_ranges;
  static ImVector<ImWchar> button_ranges;
  static const ImWchar number_ranges[] = {0x0020, 0x007E, 0};
  if (text_ranges.empty()) {
    ImFontGlyphRangesBuilder builder;
    builder.AddRanges(io.Fonts->GetGlyphRangesKorean());
    builder.AddChar(0x2026);
    builder.AddChar(0x2192);  // →
    builder.BuildRanges(&text_ranges);
    ImFontGlyphRangesBuilder buttons;
    for (std::string_view label :
         {texts::CONNECT_ACCEPT, texts::CALL_ACCEPT, texts::ELEVATE_ACCEPT, texts::REGISTER_ACCEPT, texts::REFUSE,
          texts::DISCONNECT, texts::END_CALL, texts::MUTE_SOUND}) {
      buttons.AddText(label.data(), label.data() + label.size());
    }
    buttons.AddRanges(number_ranges);
    buttons.BuildRanges(&button_ranges);
  }

  Fonts fonts;
  fonts.regular_15 = add(io, regular, BODY_SIZE * scale, text_ranges.Data, false);
  fonts.regular_13 = add(io, regular, SENDER_SIZE * scale, text_ranges.Data, false);
  fonts.regular_16 = add(io, regular, BUTTON_SIZE * scale, button_ranges.Data, false);
  fonts.semibold_22 = add(io, semibold, HEADING_SIZE * scale, text_ranges.Data, false);
  add(io, regular, HEADING_SIZE * scale, text_ranges.Data, true);
  fonts.semibold_54 = add(io, semibold, NUMBER_SIZE * scale, number_ranges, false);
  add(io, regular, NUMBER_SIZE * scale, number_ranges, true);
  return fonts;
}

}  // namespace qx_host::window
