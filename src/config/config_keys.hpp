#pragma once
// The settings a configuration file may hold, as the reader knows them: one dotted path per
// key ("bind_addr", "tls.cert_path", "offline_queue.persist"), in the reader's order, keys of
// the sub-tables under their table's name. Removed keys, which the reader still accepts only
// so that the checks can name them, are not settings and are left out.

#include <string>
#include <vector>

namespace morvi::config {

std::vector<std::string> config_key_paths();

}  // namespace morvi::config
