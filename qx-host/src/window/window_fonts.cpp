#include "window/window_fonts.hpp"

#include <string_view>

#include "texts.hpp"

#ifdef VANTRESKA_HAVE_FONTS
extern "C" {
extern const unsigned char vantreska_pretendard_regular[];
extern const unsigned char vantreska_pretendard_regular_end[];
extern const unsigned char vantreska_pretendard_semibold[];
extern const unsigned char vantreska_pretendard_semibold_end[];
}
#endif

namespace qx_host::window {

ImFont* Fonts::for_text(const Text& text) const {
  if (text.family == Family::Semibold) return text.size >= NUMBER_SIZE ? semibold_54 : semibold_22;
  if (text.size <= SENDER_SIZE) return regular_13;
  if (text.size >= BUTTON_SIZE) return regular_16;
  return regular_15;
}

#ifdef VANTRESKA_HAVE_FONTS

namespace {

struct Face {
  const unsigned char* begin;
  const unsigned char* end;
};

ImFont* add(ImGuiIO& io, Face face, float pixels, const ImWchar* ranges, bool merge) {
  ImFontConfig config;
  config.FontDataOwnedByAtlas = false;  // static data: the atlas must not free it
  config.MergeMode = merge;             // glyphs already there win
  config.OversampleH = 1;
  config.PixelSnapH = true;
  return io.Fonts->AddFontFromMemoryTTF(const_cast<unsigned char*>(face.begin), static_cast<int>(face.end - face.begin),
                                        pixels, &config, ranges);
}

}  // namespace

Fonts load_fonts(ImGuiIO& io, float scale) {
  const Face regular{vantreska_pretendard_regular, vantreska_pretendard_regular_end};
  const Face semibold{vantreska_pretendard_semibold, vantreska_pretendard_semibold_end};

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

#else

// A build made before the faces were fetched: the toolkit's own face, which has no Korean glyphs.
Fonts load_fonts(ImGuiIO& io, float scale) {
  Fonts fonts;
  auto add = [&](float points) {
    ImFontConfig config;
    config.SizePixels = points * scale;
    return io.Fonts->AddFontDefault(&config);
  };
  fonts.regular_15 = add(BODY_SIZE);
  fonts.regular_13 = add(SENDER_SIZE);
  fonts.regular_16 = add(BUTTON_SIZE);
  fonts.semibold_22 = add(HEADING_SIZE);
  fonts.semibold_54 = add(NUMBER_SIZE);
  return fonts;
}

#endif

}  // namespace qx_host::window
