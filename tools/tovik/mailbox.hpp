#pragma once
// A queue one task waits on while callbacks on the same thread fill it.

#include <deque>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "common/channels.hpp"

namespace tovik::cli {

template <class T>
class Mailbox {
 public:
  explicit Mailbox(boost::asio::any_io_executor executor) : signal_(std::move(executor)) {}
  void push(T item) {
    items_.push_back(std::move(item));
    signal_.notify();
  }
  bool empty() const { return items_.empty(); }
  boost::asio::awaitable<T> pop() {
    while (items_.empty()) co_await signal_.wait();
    T item = std::move(items_.front());
    items_.pop_front();
    co_return item;
  }

 private:
  std::deque<T> items_;
  common::AsyncSignal signal_;
};

}  // namespace tovik::cli
