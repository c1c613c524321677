// The indicator window on an Xvfb of its own: its place and size in each state, opening on hover, its button,
// the DPI, per-pixel alpha under a compositing manager, coming back after its connection was killed, and the
// faces of its texts. Screenshots of each state are kept beside the test program.

#include "x11/indicator_x11.hpp"

#include <X11/Xlib.h>
#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-font.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <regex>
#include <span>
#include <thread>

#include "fonts/pretendard.hpp"
#include "indicator_model.hpp"
#include "runtime/runtime.hpp"
#include "testing/child.hpp"
#include "testing/eventually.hpp"
#include "testing/temp_dir.hpp"
#include "x11/indicator_drawing.hpp"
#include "x11_probe.hpp"

namespace helper::x11 {
namespace {

using namespace test;

using namespace std::chrono_literals;

const std::vector<std::string> TWO = {"홍길동", "김철수"};

constexpr Rgb RED{239, 68, 68};
constexpr Rgb HOT{248, 113, 113};
constexpr Rgb PRESSED{220, 38, 38};
constexpr Rgb PILL_OVER_BLACK{27, 27, 29};  // 96 % of the pill's colour, where the shape keeps it

// Short enough that a test waits for each collapse, long enough that a check of the open pill sees it.
constexpr IndicatorTimings QUICK{.refresh = 500ms, .attention_collapse = 3000ms, .collapse = 300ms};

struct IndicatorX11Test : ::testing::Test {
  vtest::Child xvfb{xvfb_command()};
  std::atomic<int> clicks{0};
  std::atomic<int> gone{0};
  std::mutex gone_mutex;
  std::string gone_text;

  void SetUp() override {
    rt::ignore_sigpipe();  // as the helper does: a write to a server that has gone would end the test program
    ASSERT_TRUE(use_display(xvfb));
  }
  std::unique_ptr<Indicator> start(IndicatorTimings timings = {}) {
    auto started = start_indicator_thread_with(
        timings, [this] { ++clicks; },
        [this](std::string text) {
          std::lock_guard lock(gone_mutex);
          gone_text = std::move(text);
          ++gone;
        });
    EXPECT_TRUE(started) << started.error();
    return started ? std::move(*started) : nullptr;
  }
};

TEST_F(IndicatorX11Test, OpensForNewViewersFoldsIntoTheStripAndOpensOnHover) {
  auto indicator = start(QUICK);
  ASSERT_TRUE(indicator);
  EXPECT_FALSE(find_indicator() && is_viewable(find_indicator()->id)) << "no names, nothing shown";
  indicator->set_viewers(TWO, true);
  const int open_w = measure_indicator(indicator_label(TWO), 96).open_width();
  const auto open = indicator_sized(open_w, 40 + 10);  // W+2P × H+P at 96 dpi
  ASSERT_TRUE(open);
  EXPECT_EQ(open->y, AREA_TOP) << "the work area's top";
  EXPECT_EQ(open->x, (SCREEN_W - open_w) / 2);
  const auto info = window_info(open->id);
  EXPECT_NE(info.find("Depth: 24"), std::string::npos) << info;
  EXPECT_NE(info.find("Window shape extents:  " + std::to_string(open_w - 20) + "x40+10+0"), std::string::npos)
      << "no compositor: shaped to the pill's body, W×H at P; " << info;
  EXPECT_TRUE(shows_colour("open_new_viewers", open->x + 40, open->y + 36, PILL_OVER_BLACK));
  EXPECT_TRUE(shows_colour("open_new_viewers", open->x + 30, open->y + 0, RED)) << "the accent line";

  const auto strip = indicator_sized(90, 4);  // R×T, after the attention delay
  ASSERT_TRUE(strip);
  EXPECT_EQ(strip->x, (SCREEN_W - 90) / 2);
  EXPECT_EQ(strip->y, AREA_TOP);
  EXPECT_TRUE(shows_colour("strip", SCREEN_W / 2, AREA_TOP + 1, RED));

  ASSERT_TRUE(xdotool({"mousemove", std::to_string(SCREEN_W / 2), std::to_string(AREA_TOP + 1)}));
  const auto hovered = indicator_sized(open_w, 50);
  ASSERT_TRUE(hovered) << "open while the pointer is on it";
  std::optional<std::pair<int, int>> centre;
  ASSERT_TRUE(vtest::eventually([&] { return (centre = button_centre(hovered->id)).has_value(); }));
  EXPECT_GT(centre->first, open_w / 2) << "the button is on the right";
  // Above the button's text, inside its fill.
  const int fill_x = hovered->x + centre->first, fill_y = hovered->y + centre->second - 11;
  EXPECT_TRUE(shows_colour("open_hover", fill_x, fill_y, RED));

  ASSERT_TRUE(xdotool({"mousemove", std::to_string(hovered->x + 12), std::to_string(hovered->y + 20), "click", "1"}));
  ASSERT_TRUE(
      xdotool({"mousemove", std::to_string(hovered->x + centre->first), std::to_string(hovered->y + centre->second)}));
  EXPECT_TRUE(shows_colour("button_hot", fill_x, fill_y, HOT));
  ASSERT_TRUE(xdotool({"mousedown", "1"}));
  EXPECT_TRUE(shows_colour("button_pressed", fill_x, fill_y, PRESSED));
  EXPECT_EQ(clicks, 0) << "a press alone is no click, nor was the one beside the button";
  ASSERT_TRUE(xdotool({"mouseup", "1"}));
  EXPECT_TRUE(vtest::eventually([&] { return clicks == 1; }));

  ASSERT_TRUE(xdotool({"mousemove", "640", "400"}));
  EXPECT_TRUE(indicator_sized(90, 4)) << "folds again once the pointer left";
  indicator->set_viewers({}, false);
  EXPECT_TRUE(vtest::eventually([&] { return !is_viewable(strip->id); })) << "an empty list hides it";
  screenshot("hidden");
  EXPECT_EQ(clicks, 1);
}

TEST_F(IndicatorX11Test, IgnoresACloseRequestAndComesBackWhenItsConnectionIsKilled) {
  auto indicator = start();
  ASSERT_TRUE(indicator);
  indicator->set_viewers({"홍길동"}, true);
  const auto g = shown_indicator();
  ASSERT_TRUE(g);

  ASSERT_EQ(vtest::run_process({"/usr/bin/python3", WM_DELETE_SCRIPT, g->id}).exit_code, 0);
  // The move to the new work area comes after the close request, so once it shows the request was read.
  ASSERT_EQ(
      vtest::run_process({"xprop", "-root", "-f", "_NET_WORKAREA", "32c", "-set", "_NET_WORKAREA", "0,40,1280,760"})
          .exit_code,
      0);
  EXPECT_TRUE(vtest::eventually([&] {
    const auto now = find_indicator();
    return now && now->y == 40;
  }));
  EXPECT_TRUE(is_viewable(g->id)) << "a close request leaves it open";
  ASSERT_EQ(vtest::run_process({"xdotool", "windowkill", g->id}).exit_code, 0);
  // The server may hand the new connection the same ids, so the proof is a window that still follows the list.
  indicator->set_viewers({"홍길동", "김철수", "이영희"}, false);
  std::optional<Geometry> back;
  ASSERT_TRUE(vtest::eventually([&] {
    back = find_indicator();
    return back && back->w > g->w && is_viewable(back->id);
  })) << "a window again after the kill";
  EXPECT_EQ(back->y, 40);
  EXPECT_EQ(back->h, 50) << "still open: the new viewer's delay runs on";
  screenshot("after_windowkill");
}

TEST_F(IndicatorX11Test, ComesBackAfterEveryKillAndSaysSoOnceTheDisplayIsGone) {
  auto indicator = start();
  ASSERT_TRUE(indicator);
  std::vector<std::string> names;
  for (int kill = 0; kill < 6; ++kill) {
    names.push_back("viewer" + std::to_string(kill));
    indicator->set_viewers(names, true);
    std::optional<Geometry> shown;
    ASSERT_TRUE(vtest::eventually([&] {
      shown = find_indicator();
      return shown && is_viewable(shown->id) && shown->w == measure_indicator(indicator_label(names), 96).open_width();
    })) << "a window for the list after "
        << kill << " kills";
    ASSERT_EQ(vtest::run_process({"xdotool", "windowkill", shown->id}).exit_code, 0);
  }
  EXPECT_EQ(clicks, 0) << "a killed window disconnects nobody";
  EXPECT_EQ(gone, 0);
  xvfb.terminate();
  EXPECT_TRUE(vtest::eventually([&] { return gone == 1; })) << "no viewer stays connected without the indicator";
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(gone, 1);
  EXPECT_EQ(clicks, 0);
  std::lock_guard lock(gone_mutex);
  EXPECT_NE(gone_text.find("X 디스플레이를 열 수 없음"), std::string::npos) << gone_text;
}

TEST_F(IndicatorX11Test, AThreadThatCannotBeMadeOrEndsBeforeItsWindowSaysWhy) {
  const ThreadStarter cannot = [](std::move_only_function<void()>) -> std::thread {
    throw std::system_error(EAGAIN, std::generic_category());
  };
  auto refused = start_indicator_thread_with({}, {}, {}, cannot);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), thread_start_error(std::system_error(EAGAIN, std::generic_category())));
  // A thread that runs without the indicator's body: it ends without a word.
  const ThreadStarter without_body = [](std::move_only_function<void()>) { return std::thread([] {}); };
  auto ended = start_indicator_thread_with({}, {}, {}, without_body);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error(), "표시 창 스레드가 창을 만들기 전에 끝남");
}

TEST_F(IndicatorX11Test, FollowsTheWorkAreaAndTheDpiOfTheXResources) {
  auto indicator = start(QUICK);
  ASSERT_TRUE(indicator);
  indicator->set_viewers(TWO, false);
  const auto first = indicator_sized(90, 4);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->x, (SCREEN_W - 90) / 2);

  // A second desktop with its own work area becomes the current one.
  ASSERT_EQ(vtest::run_process({"xprop", "-root", "-f", "_NET_WORKAREA", "32c", "-set", "_NET_WORKAREA",
                                "0,30,1280,770,200,60,800,700"})
                .exit_code,
            0);
  ASSERT_EQ(
      vtest::run_process({"xprop", "-root", "-f", "_NET_CURRENT_DESKTOP", "32c", "-set", "_NET_CURRENT_DESKTOP", "1"})
          .exit_code,
      0);
  EXPECT_TRUE(vtest::eventually([] {
    const auto g = find_indicator();
    return g && g->x == 200 + (800 - 90) / 2 && g->y == 60;
  })) << "centred in the current desktop's work area";

  ASSERT_EQ(vtest::run_process({"xrdb", "-merge"}, "Xft.dpi: 144\n").exit_code, 0);
  const auto strip = indicator_sized(135, 6);  // R×T at 144 dpi
  ASSERT_TRUE(strip);
  EXPECT_EQ(strip->x, 200 + (800 - 135) / 2);
  screenshot("strip_144dpi");

  indicator->set_viewers({"홍길동", "김철수", "이영희"}, true);
  const int open_w = measure_indicator(indicator_label({"홍길동", "김철수", "이영희"}), 144).open_width();
  EXPECT_GT(open_w, measure_indicator(indicator_label({"홍길동", "김철수", "이영희"}), 96).open_width() * 14 / 10);
  ASSERT_TRUE(indicator_sized(open_w, 60 + 15)) << "H+P at 144 dpi";
  screenshot("open_144dpi");
}

// What pango chose for one run of a text laid out as the indicator lays it out.
struct RunFace {
  std::string family;  // as pango describes the font
  int weight = 0;
  std::string file;  // the face's file as fontconfig names it
  bool missing_glyphs = false;
};

std::vector<RunFace> run_faces(const std::string& text, int weight) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
  cairo_t* cr = cairo_create(surface);
  PangoLayout* layout = indicator_text_layout(cr, text, 13, weight);
  std::vector<RunFace> faces;
  for (GSList* run = pango_layout_get_line_readonly(layout, 0)->runs; run; run = run->next) {
    const auto* item = static_cast<const PangoGlyphItem*>(run->data);
    PangoFont* font = item->item->analysis.font;
    PangoFontDescription* described = pango_font_describe(font);
    RunFace face{pango_font_description_get_family(described), pango_font_description_get_weight(described)};
    pango_font_description_free(described);
    FcChar8* file = nullptr;
    if (PANGO_IS_FC_FONT(font) &&
        FcPatternGetString(pango_fc_font_get_pattern(PANGO_FC_FONT(font)), FC_FILE, 0, &file) == FcResultMatch) {
      face.file = reinterpret_cast<const char*>(file);
    }
    for (int i = 0; i < item->glyphs->num_glyphs; ++i) {
      face.missing_glyphs |= (item->glyphs->glyphs[i].glyph & PANGO_GLYPH_UNKNOWN_FLAG) != 0;
    }
    faces.push_back(face);
  }
  g_object_unref(layout);
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  return faces;
}

std::string bytes_of(std::span<const std::uint8_t> face) { return {face.begin(), face.end()}; }

TEST_F(IndicatorX11Test, LaysOutItsTextsInTheBuiltInFaces) {
  if (fonts::pretendard_regular().empty()) GTEST_SKIP() << "built without the faces: the system's are used";
  const std::string regular = bytes_of(fonts::pretendard_regular());
  const std::string semibold = bytes_of(fonts::pretendard_semibold());
  struct Case {
    std::string text;
    int weight;
    int described_weight;
    const std::string& face;
  };
  const Case cases[] = {
      {indicator_label(TWO), LABEL_WEIGHT, PANGO_WEIGHT_NORMAL, regular},
      // Latin, digits and the ellipsis of a shortened name.
      {indicator_label({"Alexandra Papadopoulou-Smith", "b", "c", "d", "e"}), LABEL_WEIGHT, PANGO_WEIGHT_NORMAL,
       regular},
      {std::string(INDICATOR_BUTTON_TEXT), BUTTON_WEIGHT, PANGO_WEIGHT_SEMIBOLD, semibold},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto faces = run_faces(c.text, c.weight);
    ASSERT_FALSE(faces.empty());
    for (const auto& face : faces) {
      EXPECT_EQ(face.family, "Pretendard");
      EXPECT_EQ(face.weight, c.described_weight);
      EXPECT_FALSE(face.missing_glyphs);
      EXPECT_TRUE(vtest::read_file(face.file) == c.face) << face.file << " is not the built-in face";
    }
  }
}

// The width of the light pixels in a part of a PNG, or of a text ImageMagick draws in white on black.
std::optional<int> ink_width(std::vector<std::string> convert_args) {
  convert_args.insert(convert_args.begin(), "convert");
  for (const char* arg : {"-colorspace", "Gray", "-threshold", "50%", "-format", "%@", "info:"}) {
    convert_args.push_back(arg);
  }
  const auto out = vtest::run_process(convert_args).out;
  static const std::regex box(R"((\d+)x\d+[+-]\d+[+-]\d+)");
  std::smatch m;
  if (!std::regex_search(out, m, box)) return std::nullopt;
  return std::stoi(m[1]);
}

TEST_F(IndicatorX11Test, DrawsTheLabelInTheBuiltInRegularFace) {
  if (fonts::pretendard_regular().empty()) GTEST_SKIP() << "built without the faces: the system's are used";
  vtest::TempDir dir;
  const auto face = dir / "regular.ttf";
  vtest::write_file(face, bytes_of(fonts::pretendard_regular()));
  // FreeType through ImageMagick, straight from the face's file: 141 pixels wide, NanumGothic's 159.
  const auto label = indicator_label(TWO);
  const auto want = ink_width({"-density", "72", "-background", "black", "-fill", "white", "-font", face.string(),
                               "-pointsize", "13", "label:" + label});
  ASSERT_TRUE(want);

  auto indicator = start();
  ASSERT_TRUE(indicator);
  indicator->set_viewers(TWO, true);
  const auto l = measure_indicator(label, 96);
  const auto open = indicator_sized(l.open_width(), 50);
  ASSERT_TRUE(open);
  // From the label's start to the button, below the accent line: only the label's glyphs are light there.
  const int x = open->x + int(l.label_x) - 2, w = int(l.button_x - l.label_x);
  const auto crop = std::to_string(w) + "x34+" + std::to_string(x) + "+" + std::to_string(open->y + 4);
  std::optional<int> drawn;
  ASSERT_TRUE(vtest::eventually([&] {
    drawn = ink_width({screenshot("label_face").string(), "-crop", crop, "+repage"});
    return drawn && *drawn > 0;
  })) << "no label drawn";
  EXPECT_NEAR(*drawn, *want, 3);
}

// Whether a compositing manager holds its selection on screen 0.
bool compositor_runs() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  const bool owned = XGetSelectionOwner(d, XInternAtom(d, "_NET_WM_CM_S0", False)) != 0;
  XCloseDisplay(d);
  return owned;
}

TEST_F(IndicatorX11Test, HasPerPixelAlphaUnderACompositingManager) {
  vtest::Child compositor({"xcompmgr"});
  ASSERT_TRUE(vtest::eventually(compositor_runs));
  auto indicator = start(QUICK);
  ASSERT_TRUE(indicator);
  indicator->set_viewers(TWO, true);
  const int open_w = measure_indicator(indicator_label(TWO), 96).open_width();
  const auto open = indicator_sized(open_w, 50);
  ASSERT_TRUE(open);
  const auto info = window_info(open->id);
  EXPECT_NE(info.find("Depth: 32"), std::string::npos) << info;
  EXPECT_NE(info.find("No window shape defined"), std::string::npos) << "not shaped: " << info;
  screenshot("open_composited");
  EXPECT_TRUE(indicator_sized(90, 4));
  screenshot("strip_composited");
}

}  // namespace
}  // namespace helper::x11
