#pragma once

// An in-memory stream for frame and message tests (and the frame fuzz target): reads are served from a script of chunks (each read returns at most
// the rest of the current chunk), then end of stream or a given error; writes are recorded.

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <cstdint>
#include <deque>
#include <optional>
#include <system_error>
#include <vector>

namespace vtest {

class ScriptedStream {
 public:
  using executor_type = asio::any_io_executor;

  explicit ScriptedStream(executor_type ex) : ex_(std::move(ex)) {}

  executor_type get_executor() { return ex_; }

  void add_chunk(std::vector<std::uint8_t> chunk) { chunks_.push_back(std::move(chunk)); }
  void end_with(std::error_code ec) { end_ = ec; }
  std::size_t bytes_read() const { return consumed_; }
  const std::vector<std::uint8_t>& written() const { return written_; }
  std::size_t write_calls() const { return write_calls_; }
  // Makes the next writes accept at most n bytes each (0 = the stream takes nothing).
  void limit_writes(std::size_t n) { write_limit_ = n; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
        [this, buffers](auto handler) {
          std::error_code ec;
          std::size_t n = 0;
          while (!chunks_.empty() && chunks_.front().empty()) chunks_.pop_front();
          if (chunks_.empty()) {
            ec = end_;
          } else {
            auto& chunk = chunks_.front();
            n = asio::buffer_copy(buffers, asio::buffer(chunk));
            chunk.erase(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
            consumed_ += n;
          }
          asio::post(ex_, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
        },
        token);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
        [this, buffers](auto handler) {
          ++write_calls_;
          std::size_t n = 0;
          for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
            const auto* p = static_cast<const std::uint8_t*>((*it).data());
            std::size_t take = (*it).size();
            if (write_limit_) take = std::min(take, *write_limit_ - n);
            written_.insert(written_.end(), p, p + take);
            n += take;
            if (write_limit_ && n >= *write_limit_) break;
          }
          asio::post(ex_, [h = std::move(handler), n]() mutable { std::move(h)(std::error_code{}, n); });
        },
        token);
  }

 private:
  executor_type ex_;
  std::deque<std::vector<std::uint8_t>> chunks_;
  std::error_code end_ = asio::error::eof;
  std::size_t consumed_ = 0;
  std::vector<std::uint8_t> written_;
  std::size_t write_calls_ = 0;
  std::optional<std::size_t> write_limit_;
};

}  // namespace vtest
