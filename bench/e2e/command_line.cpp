// The end-to-end clients' shared start: the transport a --server argument names, and the walk
// over their command lines.
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <stdexcept>

#include "bench/e2e/transport.hpp"

namespace e2e {

std::unique_ptr<Transport> connect(const std::string &server) {
  if (server.rfind("mqi:", 0) == 0) return mqiTransport(server.substr(4));
  for (const std::string scheme : {"amqp:", "stomp:"}) {
    if (server.rfind(scheme, 0) != 0) continue;
    std::ifstream in(server.substr(scheme.size()));
    std::string url;
    if (!std::getline(in, url)) throw std::runtime_error("cannot read a URL from " + server.substr(scheme.size()));
    return scheme == "amqp:" ? amqpTransport(url) : stompTransport(url);
  }
  throw std::runtime_error("unknown server " + server);
}

std::string CommandLine::next() {
  // An empty string means the end.
  if (++i_ >= argc_) return "";
  std::string option = argv_[i_];
  if (option == "--help" || option == "-h") {
    usage_(std::cout);
    std::exit(0);
  }
  return option;
}

std::string CommandLine::value() {
  // A missing value ends the process with status 2.
  if (i_ + 1 >= argc_) {
    usage_(std::cerr);
    std::exit(2);
  }
  return argv_[++i_];
}

void CommandLine::unknown(const std::string &option) {
  std::cerr << argv_[0] << ": unknown argument " << option << "\n";
  usage_(std::cerr);
  std::exit(2);
}

}  // namespace e2e
