#include "server/server_shared.hpp"

#include "accounts/password_hash.hpp"
#include "command/registry.hpp"
#include "file/transfers.hpp"

namespace agent {

std::shared_ptr<ServerShared> new_server_shared(tlsid::SharedTlsSettings tls, accounts::AccountStore accounts,
                                                AgentOptions options, std::shared_ptr<ScreenSessionHandle> screen,
                                                std::shared_ptr<rt::BlockingPool> pool) {
  auto shared = std::make_shared<ServerShared>();
  shared->options = std::move(options);
  shared->tls = std::move(tls);
  shared->accounts = std::make_shared<SharedAccounts>(std::move(accounts));
  shared->screen = screen ? std::move(screen) : no_screen_session();
  shared->pool = std::move(pool);
  shared->check_password = [](const std::optional<std::string>& stored, std::string_view password) {
    return accounts::verify_password(stored, password);
  };
  shared->channels = ChannelHandlers{command::command_channel_factory(command::default_command_options()),
                                     file_channels(shared->pool)};
  return shared;
}

}  // namespace agent
