#pragma once
// The command line of relay_load (see main.cpp for what each option does).

#include <cstddef>
#include <string>

namespace relay_load {

enum class Protocol { Morvi, PairPath };
enum class Phase { Traffic, Idle, Churn, Storm };

struct Options {
  std::string host = "127.0.0.1";
  unsigned short port = 8443;
  std::string path = "/ws";
  std::string origin;  // default ws://host:port: the plaintext-mode binding
  bool tls = false;
  std::string ca_file;
  std::string groups;  // TLS key-exchange groups offered, in order
  Protocol protocol = Protocol::Morvi;
  std::string pair_prefix = "/pair/";
  std::size_t pairs = 1;
  std::size_t size = 1024;
  std::size_t window = 32;
  double rate = 0;  // packets per second per direction per pair; 0: as fast as the window allows
  bool one_way = false;
  double duration = 10;
  double warmup = 1;
  double grace = 2;
  int pid = 0;
  std::size_t threads = 0;
  std::size_t setup_concurrency = 16;  // pairs being set up at once per thread
  Phase phase = Phase::Traffic;
  double hold = 3;          // idle: seconds the pairs are held before the server is measured
  std::size_t rounds = 5;   // churn
  double settle = 5;        // churn: seconds after the last round before the server is measured
  std::size_t opening = 512;  // storm: connections being set up at once, over all threads
};

// Reads the command line; prints the problem and exits with status 2 on a bad one.
Options parse_options(int argc, char** argv);

}  // namespace relay_load
