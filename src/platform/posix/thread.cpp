#include "platform/thread.hpp"

#include <pthread.h>

#include <memory>

#include "platform/os_error.hpp"

namespace tovik::platform {
namespace {

struct ThreadStart {
  std::string name;
  std::function<void()> body;
};

void* thread_main(void* raw) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(raw));
  ::pthread_setname_np(::pthread_self(), start->name.c_str());
  start->body();
  return nullptr;
}

}  // namespace

common::Res<void> spawn_thread(std::string name, std::function<void()> body) {
  if (name.size() > kThreadNameMax) name.resize(kThreadNameMax);
  auto start = std::make_unique<ThreadStart>(ThreadStart{std::move(name), std::move(body)});
  pthread_attr_t attr;
  if (int rc = ::pthread_attr_init(&attr); rc != 0) return common::fail(os_error(rc));
  ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int rc = ::pthread_create(&thread, &attr, &thread_main, start.get());
  ::pthread_attr_destroy(&attr);
  if (rc != 0) return common::fail(os_error(rc));
  start.release();  // the new thread owns it now
  return {};
}

void name_this_thread(std::string name) {
  if (name.size() > kThreadNameMax) name.resize(kThreadNameMax);
  ::pthread_setname_np(::pthread_self(), name.c_str());
}

}  // namespace tovik::platform
