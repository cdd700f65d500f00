// channel-bench: the measuring ends of bench/loggerscout_bench.sh.
//   channel-bench tail REF --count N [--timeout S]
//       Connects a push consumer to the channel REF and writes one line per
//       string event: its arrival time (seconds, monotonic clock) and the
//       text with line ends as blanks. Ends after N events or S seconds.
//   channel-bench push REF FILE
//       The minimal supplier: pushes every line of FILE as a string event
//       into REF, one after the other, and writes "pushes N seconds S".
// Status 0 done, 1 error, 2 time ran out.
#include <COS/CosEventChannelAdmin.hh>
#include <COS/CosEventComm.hh>
#include <omniORB4/CORBA.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "OBPrintException.h"

namespace {

// Seconds since an arbitrary point on the monotonic clock, so the stamps are only compared with
// each other: tail lines against one another, and push subtracts two of them.
double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// push runs on ORB threads while the main thread blocks in wait; mutex_ guards seen_, orders the
// output lines and pairs with done_ to wake the waiter.
class StampConsumer : public POA_CosEventComm::PushConsumer {
public:
  explicit StampConsumer(long limit) : limit_(limit) {}

  void push(const CORBA::Any& event) override {
    // The stamp is taken before the lock, so it records arrival rather than the time spent waiting
    // for another push to finish printing.
    const double t = now();
    const char* text = nullptr;
    // Events that hold no string are dropped without counting toward the limit.
    if (!(event >>= text)) return;
    std::string line(text);
    for (char& c : line)
      if (c == '\n' || c == '\r') c = ' ';
    std::lock_guard<std::mutex> lock(mutex_);
    // Events arriving after the limit are ignored, so at most N lines are printed.
    if (seen_ >= limit_) return;
    std::fprintf(stdout, "%.6f\t%s\n", t, line.c_str());
    if (++seen_ >= limit_) {
      std::fflush(stdout);
      done_.notify_all();
    }
  }
  void disconnect_push_consumer() override {}

  // Returns true once seen_ reaches limit_ within the given seconds; the predicate also covers a
  // limit already reached, so a count of 0 returns at once.
  bool wait(double seconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    return done_.wait_for(lock, std::chrono::duration<double>(seconds),
                          [&] { return seen_ >= limit_; });
  }

private:
  const long limit_;
  long seen_ = 0;
  std::mutex mutex_;
  std::condition_variable done_;
};

CosEventChannelAdmin::EventChannel_ptr channelOf(CORBA::ORB_ptr orb, const char* ref) {
  CORBA::Object_var obj = orb->string_to_object(ref);
  return CosEventChannelAdmin::EventChannel::_narrow(obj);
}

int tail(CORBA::ORB_ptr orb, const char* ref, long count, double timeout) {
  CORBA::Object_var poaObj = orb->resolve_initial_references("RootPOA");
  PortableServer::POA_var poa = PortableServer::POA::_narrow(poaObj);
  PortableServer::POAManager_var manager = poa->the_POAManager();
  // The POA manager is active before the consumer is connected, so the channel's first push can be
  // dispatched.
  manager->activate();
  StampConsumer* consumer = new StampConsumer(count);
  PortableServer::ObjectId_var oid = poa->activate_object(consumer);
  CORBA::Object_var consumerObj = poa->id_to_reference(oid);
  CosEventComm::PushConsumer_var consumerRef = CosEventComm::PushConsumer::_narrow(consumerObj);
  CosEventChannelAdmin::EventChannel_var channel = channelOf(orb, ref);
  CosEventChannelAdmin::ConsumerAdmin_var admin = channel->for_consumers();
  CosEventChannelAdmin::ProxyPushSupplier_var proxy = admin->obtain_push_supplier();
  proxy->connect_push_consumer(consumerRef);
  // Written only after connect_push_consumer returns, so the caller can wait for this line before
  // it starts pushing.
  std::fprintf(stderr, "channel-bench: connected\n");
  const bool complete = consumer->wait(timeout);
  std::fflush(stdout);
  try {
    proxy->disconnect_push_supplier();
  } catch (CORBA::Exception&) {
  }
  // A failed disconnect does not change the result: 0 when all N events came, 2 when the timeout
  // ran out first.
  return complete ? 0 : 2;
}

int push(CORBA::ORB_ptr orb, const char* ref, const char* file) {
  std::vector<std::string> texts;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) texts.push_back(line);
  // getline stops only at end of file on a readable file, so eof is unset only when the file could
  // not be opened or reading failed; an empty file gives zero pushes.
  if (!in.eof()) {
    std::fprintf(stderr, "channel-bench: cannot read %s\n", file);
    return 1;
  }
  CosEventChannelAdmin::EventChannel_var channel = channelOf(orb, ref);
  CosEventChannelAdmin::SupplierAdmin_var admin = channel->for_suppliers();
  CosEventChannelAdmin::ProxyPushConsumer_var proxy = admin->obtain_push_consumer();
  // A nil supplier means the channel has nothing to call back on disconnect.
  proxy->connect_push_supplier(CosEventComm::PushSupplier::_nil());
  // Only the push loop is timed; the file was read beforehand.
  const double start = now();
  for (const std::string& text : texts) {
    CORBA::Any event;
    event <<= text.c_str();
    proxy->push(event);
  }
  const double seconds = now() - start;
  std::printf("pushes %zu seconds %.6f\n", texts.size(), seconds);
  proxy->disconnect_push_consumer();
  return 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: channel-bench tail REF --count N [--timeout S]\n"
               "       channel-bench push REF FILE\n");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  CORBA::ORB_var orb;
  int status = 1;
  try {
    orb = CORBA::ORB_init(argc, argv, "omniORB4");
    // ORB_init has already taken its -ORB options out of argv. --timeout is recognised only in the
    // fifth and sixth words, defaulting to 600 s; atol and atof turn non-numbers into 0.
    if (argc >= 5 && !std::strcmp(argv[1], "tail") && !std::strcmp(argv[3], "--count")) {
      const double timeout = argc >= 7 && !std::strcmp(argv[5], "--timeout") ? std::atof(argv[6]) : 600;
      status = tail(orb, argv[2], std::atol(argv[4]), timeout);
    } else if (argc == 4 && !std::strcmp(argv[1], "push")) {
      status = push(orb, argv[2], argv[3]);
    } else {
      status = usage();
    }
  } catch (CORBA::Exception& e) {
    std::fprintf(stderr, "channel-bench: ");
    OBPrintException(e);
    status = 1;
  }
  // The ORB is destroyed on every path, even after an exception, and errors from destroying it are
  // ignored.
  if (!CORBA::is_nil(orb)) {
    try {
      orb->destroy();
    } catch (CORBA::Exception&) {
    }
  }
  return status;
}
