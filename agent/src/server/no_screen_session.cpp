#include "agent/screen_link.hpp"

namespace agent {

namespace {

class UnseenViewer final : public ScreenViewer {
 public:
  rt::CancellationToken token() const override { return token_; }
  void control(proto::VideoMsg) override {}
  void input(proto::InputMsg) override {}
  void clipboard(std::string) override {}
  void release() override {}

 private:
  rt::CancellationToken token_;  // never cancelled: nobody can disconnect everyone from an absent screen
};

class NoScreenSession final : public ScreenSessionHandle {
 public:
  std::unique_ptr<ScreenViewer> join(std::string_view, FrameSender) override {
    return std::make_unique<UnseenViewer>();
  }
};

}  // namespace

std::shared_ptr<ScreenSessionHandle> no_screen_session() { return std::make_shared<NoScreenSession>(); }

}  // namespace agent
