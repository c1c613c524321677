#include "command/registry.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "command/command_texts.hpp"
#include "command/job_task.hpp"
#include "platform/code_page.hpp"
#include "platform/console_user.hpp"
#include "platform/job.hpp"
#include "runtime/strand_check.hpp"

namespace agent::command {

namespace {

proto::CommandMsg error_msg(std::uint32_t id, std::string message) {
  return proto::CommandMsg(proto::command::Error{id, std::move(message)});
}

}  // namespace

Admission admit(bool id_in_use, std::size_t entries) {
  if (id_in_use) return Admission::DuplicateId;
  if (entries >= MAX_COMMANDS) return Admission::TooMany;
  return Admission::Accept;
}

CommandRegistry::CommandRegistry(const SessionContext& context, CommandOptions options)
    : outgoing_(context.frames),
      label_(base::quoted_for_log(context.user)),
      executor_(context.executor),
      options_(std::move(options)) {
  if (options_.code_page == 0) options_.code_page = platform::oem_code_page();
}

CommandRegistry::~CommandRegistry() {
  for (auto& [id, entry] : entries_) {
    entry.cancel.cancel();
    entry.job->terminate();
  }
}

void CommandRegistry::prune() {
  RT_ASSERT_ON_STRAND(executor_);
  std::erase_if(entries_, [](const auto& item) { return item.second.task.is_finished(); });
}

asio::awaitable<void> CommandRegistry::start_command(std::uint32_t id, std::string script, bool as_console_user) {
  RT_ASSERT_ON_STRAND(executor_);
  prune();
  const auto admission = admit(entries_.contains(id), entries_.size());
  if (admission != Admission::Accept) {
    const auto text = admission == Admission::DuplicateId ? DUPLICATE_ID : TOO_MANY_COMMANDS;
    auto refusal = error_msg(id, std::string(text));
    co_await send_command_reply(outgoing_, std::move(refusal));
    co_return;
  }
  auto started = as_console_user ? options_.starter->start_user_command(executor_, script)
                                 : options_.starter->start_agent_command(executor_, script);
  if (!started) {
    base::log::warn(LOG_TARGET, LOG_START_FAILED, id, started.error().text, label_);
    auto failure = error_msg(id, fmt::format(fmt::runtime(SPAWN_FAILED), started.error().text));
    co_await send_command_reply(outgoing_, std::move(failure));
    co_return;
  }
  base::log::info(LOG_TARGET, LOG_STARTED, id, as_console_user ? AS_CONSOLE_USER : "", label_);
  const rt::CancellationToken token;
  JobTaskArgs args{
      id, std::move(started->child), started->job, token, outgoing_, label_, options_.drain, options_.code_page};
  auto task = tasks_.spawn(executor_, run_command_job(std::move(args)), token);
  entries_.insert_or_assign(id, Entry{std::move(started->job), token, std::move(task)});
}

void CommandRegistry::cancel(std::uint32_t id) {
  RT_ASSERT_ON_STRAND(executor_);
  prune();
  const auto found = entries_.find(id);
  if (found == entries_.end()) return;
  found->second.cancel.cancel();
  base::log::info(LOG_TARGET, LOG_CANCEL_ASKED, id, label_);
  entries_.erase(found);
}

CommandOptions default_command_options() {
  CommandOptions options;
  options.starter = process_starter(platform::console_locator(platform::default_console_display()));
  return options;
}

std::function<std::unique_ptr<CommandChannel>(const SessionContext&)> command_channel_factory(CommandOptions options) {
  return [options = std::move(options)](const SessionContext& context) -> std::unique_ptr<CommandChannel> {
    return std::make_unique<CommandRegistry>(context, options);
  };
}

}  // namespace agent::command
