/*
 * Lets a test set up connections, identity holders and resumed clients, hand the object to the
 * code under test, and then read back what was sent. One mutex guards all the tables, and the
 * reading methods return copies. A client counts as connected while it has an entry in records_; a
 * send to any other client returns false and records nothing.
 */
#pragma once
// An in-memory ClientDirectory that records what was sent to whom.

#include <map>
#include <mutex>
#include <vector>

#include "circuits/client_directory.hpp"

namespace morvi::circuits::test {

class FakeDirectory : public ClientDirectory {
 public:
  void connect(const ClientId& c) {
    std::lock_guard lock(mutex_);
    records_[c];
  }
  void disconnect(const ClientId& c) {
    std::lock_guard lock(mutex_);
    // Only the record goes. Earlier messages, replies, holder entries and resumed marks stay, so a
    // test can still read what a client got before it left.
    records_.erase(c);
  }
  void set_holder(const IdentityTag& id, const ClientId& c) {
    std::lock_guard lock(mutex_);
    holders_[id] = c;
  }
  void set_resumed(const ClientId& c) {
    std::lock_guard lock(mutex_);
    resumed_.push_back(c);
  }
  std::vector<protocol::ControlMessage> sent_to(const ClientId& c) {
    std::lock_guard lock(mutex_);
    return sent_[c];
  }
  ConnectionCircuits record(const ClientId& c) {
    std::lock_guard lock(mutex_);
    return records_.at(c);
  }

  bool is_registered(const ClientId& c) const override {
    std::lock_guard lock(mutex_);
    return records_.contains(c);
  }
  bool with_circuits(const ClientId& c, const std::function<void(ConnectionCircuits&)>& fn) override {
    std::lock_guard lock(mutex_);
    auto it = records_.find(c);
    if (it == records_.end()) {
      return false;
    }
    // Runs with mutex_ held, and std::mutex is not recursive, so fn must not call back into this
    // directory.
    fn(it->second);
    return true;
  }
  bool send_notice(const ClientId& c, const protocol::ControlMessage& m) override {
    std::lock_guard lock(mutex_);
    if (!records_.contains(c)) {
      return false;
    }
    sent_[c].push_back(m);
    return true;
  }
  // Recorded with the other sends, and apart as the answers to a connection's own message.
  bool try_reply_control(const ClientId& c, const protocol::ControlMessage& m) override {
    // send_notice locks mutex_ itself, so it has to return before the lock below is taken.
    if (!send_notice(c, m)) {
      return false;
    }
    std::lock_guard lock(mutex_);
    replies_[c].push_back(m);
    return true;
  }
  std::vector<protocol::ControlMessage> replies_to(const ClientId& c) {
    std::lock_guard lock(mutex_);
    return replies_[c];
  }
  std::optional<ClientId> identity_holder(const IdentityTag& id) const override {
    std::lock_guard lock(mutex_);
    auto it = holders_.find(id);
    return it == holders_.end() ? std::nullopt : std::optional<ClientId>(it->second);
  }
  bool is_resumed(const ClientId& c) const override {
    std::lock_guard lock(mutex_);
    for (const ClientId& r : resumed_) {
      if (r == c) {
        // A resumed mark counts only while the client is connected.
        return records_.contains(c);
      }
    }
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::map<ClientId, ConnectionCircuits> records_;
  std::map<ClientId, std::vector<protocol::ControlMessage>> sent_;
  std::map<ClientId, std::vector<protocol::ControlMessage>> replies_;
  std::map<IdentityTag, ClientId> holders_;
  std::vector<ClientId> resumed_;
};

// Row locks for tests: every lock is free unless named busy.
struct FakeRowLocks {
  std::vector<AskKey> busy;
  TryWithRowLock fn() {
    // The lambda keeps a pointer to this object, which must outlive it. It reads busy at each
    // call, so a test may change the list after handing the function over.
    return [this](const AskKey& k, const std::function<void()>& work) {
      for (const AskKey& b : busy) {
        if (b == k) {
          return false;
        }
      }
      work();
      return true;
    };
  }
};

}  // namespace morvi::circuits::test
