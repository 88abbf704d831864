// The operations of a socket handle: those of the model socket it holds,
// or else the system's.
#include "platform/socket.h"

socket_handle& socket_handle::operator=(socket_handle&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.release();
    model_ = o.model_;
    o.model_ = nullptr;
  }
  return *this;
}

int socket_handle::create_tcp() {
  close();
  return os_create_tcp();
}

int socket_handle::close() {
  if (!model_) return os_close();
  socket_model* m = model_;
  model_ = nullptr;
  return m->close();
}

int socket_handle::set_nonblocking() { return model_ ? model_->set_nonblocking() : os_set_nonblocking(); }
int socket_handle::set_reuse_address() { return model_ ? model_->set_reuse_address() : os_set_reuse_address(); }
int socket_handle::set_nodelay() { return model_ ? model_->set_nodelay() : os_set_nodelay(); }
int socket_handle::set_user_timeout(uint32_t ms) {
  return model_ ? model_->set_user_timeout(ms) : os_set_user_timeout(ms);
}
int socket_handle::user_timeout(uint32_t& ms) const { return model_ ? model_->user_timeout(ms) : os_user_timeout(ms); }
int socket_handle::bind_any(uint16_t port) { return model_ ? model_->bind_any(port) : os_bind_any(port); }
int socket_handle::bind_address(uint32_t address, uint16_t port) {
  return model_ ? model_->bind_address(address, port) : os_bind_address(address, port);
}
int socket_handle::listen(int backlog) { return model_ ? model_->listen(backlog) : os_listen(backlog); }
accept_result socket_handle::accept() { return model_ ? model_->accept() : os_accept(); }
connect_result socket_handle::connect(uint32_t address, uint16_t port) {
  return model_ ? model_->connect(address, port) : os_connect(address, port);
}
poll_connect_result socket_handle::poll_connect() { return model_ ? model_->poll_connect() : os_poll_connect(); }
bool socket_handle::readable() { return model_ ? model_->readable() : os_readable(); }
io_result socket_handle::send(const void* data, size_t len) {
  return model_ ? model_->send(data, len) : os_send(data, len);
}
io_result socket_handle::recv(void* data, size_t len) {
  return model_ ? model_->recv(data, len) : os_recv(data, len);
}
io_result socket_handle::send2(const void* a, size_t a_len, const void* b, size_t b_len) {
  return model_ ? model_->send2(a, a_len, b, b_len) : os_send2(a, a_len, b, b_len);
}
io_result socket_handle::recv2(void* a, size_t a_len, void* b, size_t b_len) {
  return model_ ? model_->recv2(a, a_len, b, b_len) : os_recv2(a, a_len, b, b_len);
}
int socket_handle::shutdown_both() { return model_ ? model_->shutdown_both() : os_shutdown_both(); }
int socket_handle::local_address(uint32_t& address, uint16_t& port) const {
  return model_ ? model_->local_address(address, port) : os_local_address(address, port);
}
int socket_handle::peer_address(uint32_t& address, uint16_t& port) const {
  return model_ ? model_->peer_address(address, port) : os_peer_address(address, port);
}
