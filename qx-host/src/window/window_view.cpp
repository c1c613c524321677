#include "window/window_view.hpp"

#include <imgui.h>
#include <imgui_stdlib.h>

#include <cfloat>

#include "texts.hpp"

namespace qx_host::window {

namespace {

ImU32 colour(Rgb c) { return IM_COL32(c.r, c.g, c.b, 255); }
ImVec4 colour_vec(Rgb c) { return ImGui::ColorConvertU32ToFloat4(colour(c)); }

void text_ui(const Text& text, const Fonts& fonts) {
  ImGui::PushFont(fonts.for_text(text));
  ImGui::PushStyleColor(ImGuiCol_Text, colour_vec(text.colour));
  ImGui::PushTextWrapPos(0.0f);
  ImGui::TextUnformatted(text.text.data(), text.text.data() + text.text.size());
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

void space(float points) { ImGui::Dummy(ImVec2(0, points)); }

// The one button style: a 120 × 44 box, radius 4, a 2-point border (ink when hovered or pressed), the
// fill always the background colour, the label centred at 16 points.
bool styled_button(const Button& button, const Fonts& fonts, int id) {
  ImGui::PushID(id);
  const bool clicked = ImGui::InvisibleButton("##button", ImVec2(BUTTON_WIDTH, BUTTON_HEIGHT));
  const bool hot = ImGui::IsItemHovered() || ImGui::IsItemActive();
  ImGui::PopID();
  const ImVec2 min = ImGui::GetItemRectMin();
  const ImVec2 max = ImGui::GetItemRectMax();
  ImDrawList* draw = ImGui::GetWindowDrawList();
  draw->AddRectFilled(min, max, colour(button.background), 4.0f);
  const Rgb border = hot ? INK : button.border.value_or(BORDER);
  // AddRect draws its line centred on the rectangle; inset by half the width to keep it in the box.
  draw->AddRect(ImVec2(min.x + 1, min.y + 1), ImVec2(max.x - 1, max.y - 1), colour(border), 4.0f, 0, 2.0f);
  ImFont* font = fonts.regular_16;
  const char* begin = button.text.data();
  const char* end = begin + button.text.size();
  const ImVec2 size = font->CalcTextSizeA(font->FontSize, FLT_MAX, 0, begin, end);
  draw->AddText(font, font->FontSize, ImVec2(min.x + (BUTTON_WIDTH - size.x) / 2, min.y + (BUTTON_HEIGHT - size.y) / 2),
                colour(button.text_colour), begin, end);
  return clicked;
}

int cut_on_edit(ImGuiInputTextCallbackData* data) {
  if (data->EventFlag == ImGuiInputTextFlags_CallbackEdit) {
    std::string text(data->Buf, static_cast<std::size_t>(data->BufTextLen));
    if (cut_chat_input(text)) {
      const int keep = static_cast<int>(text.size());
      data->DeleteChars(keep, data->BufTextLen - keep);
    }
  }
  return 0;
}

void chat_log_ui(const ChatArea& area, const Fonts& fonts) {
  if (area.empty_hint) {
    text_ui(*area.empty_hint, fonts);
    return;
  }
  for (const ChatEntry& entry : area.entries) {
    text_ui(entry.sender, fonts);
    text_ui(entry.text, fonts);
    space(6);
  }
}

std::optional<std::string> chat_area_ui(const ChatArea& area, const Fonts& fonts, std::string& input) {
  const float h = chat_area_height(ImGui::GetContentRegionAvail().y);
  if (ImGui::BeginChild("chat", ImVec2(-FLT_MIN, h), false, ImGuiWindowFlags_None)) {
    const bool at_end = ImGui::GetScrollY() >= ImGui::GetScrollMaxY();
    chat_log_ui(area, fonts);
    if (at_end) ImGui::SetScrollHereY(1.0f);
  }
  ImGui::EndChild();
  space(8);
  ImGui::PushFont(fonts.regular_15);
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(10, 8));
  ImGui::SetNextItemWidth(-FLT_MIN);
  const std::string hint(texts::CHAT_HINT);
  const bool entered =
      ImGui::InputTextWithHint("##chat", hint.c_str(), &input,
                               ImGuiInputTextFlags_EnterReturnsTrue | ImGuiInputTextFlags_CallbackEdit, cut_on_edit);
  ImGui::PopStyleVar();
  ImGui::PopFont();
  if (!entered) return std::nullopt;
  ImGui::SetKeyboardFocusHere(-1);  // the input keeps the focus after Enter
  return std::exchange(input, std::string());
}

}  // namespace

ViewInput central_panel_ui(const Frame& frame, const Fonts& fonts, std::string& chat_input) {
  ViewInput input;
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(viewport->WorkPos);
  ImGui::SetNextWindowSize(viewport->WorkSize);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(PANEL_MARGIN, PANEL_MARGIN));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(BUTTON_GAP, 0));
  ImGui::PushStyleColor(ImGuiCol_WindowBg, colour_vec(WHITE));
  ImGui::PushStyleColor(ImGuiCol_ChildBg, colour_vec(WHITE));
  ImGui::Begin("panel", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoBringToFrontOnFocus);
  int button_id = 0;
  for (const Item& item : frame.items) {
    struct Draw {
      const Fonts& fonts;
      std::string& chat_input;
      ViewInput& input;
      int& button_id;
      void operator()(const Text& t) const { text_ui(t, fonts); }
      void operator()(const Space& s) const { space(s.points); }
      void operator()(const Separator&) const { ImGui::Separator(); }
      void operator()(const ButtonRow& row) const {
        bool first = true;
        for (const Button& b : row.buttons) {
          if (!first) ImGui::SameLine(0, BUTTON_GAP);
          first = false;
          if (styled_button(b, fonts, button_id++)) input.clicked = b.action;
        }
      }
      void operator()(const ChatArea& area) const {
        if (auto sent = chat_area_ui(area, fonts, chat_input)) input.sent_chat = std::move(sent);
      }
    };
    std::visit(Draw{fonts, chat_input, input, button_id}, item);
  }
  ImGui::End();
  ImGui::PopStyleColor(2);
  ImGui::PopStyleVar(4);
  return input;
}

}  // namespace qx_host::window
