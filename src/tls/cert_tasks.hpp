#pragma once
// The long-lived certificate tasks TLS set-up starts: the expiry check every 6 hours and
// the SIGHUP reload. Both run on the given executor until the process exits.

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <memory>

namespace morvi::tls {

class CertExpiry;
class StaticCertResolver;

inline constexpr std::chrono::seconds kCertExpiryCheckInterval{21600};

// Spawns the task that runs check_cert_expiry at once and then every 6 hours.
void spawn_expiry_task(const boost::asio::any_io_executor& executor, std::shared_ptr<const CertExpiry> expiry);

// Registers for SIGHUP and spawns the task that, for each signal in turn, reloads the
// static certificate through `resolver`, or without one logs INFO "SIGHUP: nothing to
// reload (no static certificate in use)". When SIGHUP cannot be registered, logs WARN
// "cannot install SIGHUP handler; certificate reload needs a restart: {}" and spawns nothing.
void install_sighup_reload(const boost::asio::any_io_executor& executor,
                           std::shared_ptr<StaticCertResolver> resolver);

}  // namespace morvi::tls
