/*
 * Builds trace messages and puts them into a test ring, then drives one latency pass of a
 * StationGroupEW built over that ring. build writes a configuration file and constructs the group,
 * and put turns a Trace into message bytes that go into the ring through tport_putmsg. pass and
 * passWhenWaiting run gatherDP on the calling thread while a helper thread waits, through the
 * sleep_ew hook, for the pass's first sleep before it acts. station, dyn, data and dp read back
 * what the pass left, giving nullptr, -1.0 or "(null)" when there is nothing to read.
 */
#include "ring_fixture.h"

#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include <atomic>

#include "HangGuard.h"
#include "ParameterHash.h"
#include "StationDynamic_skel.h"
#include "ew.h"
#include "ew_time.h"

namespace rstest {

std::vector<char> traceBytes(const Trace &t) {
  // Zero-filled, so everything after the header reads as zero samples; the default length 464
  // holds the header plus nsamp 100 four-byte samples.
  std::vector<char> m(static_cast<size_t>(t.length), 0);
  TRACE2_HEADER h;
  std::memset(&h, 0, sizeof h);
  h.pinno = 1;
  h.nsamp = 100;
  h.starttime = t.start;
  h.endtime = t.end;
  h.samprate = t.rate;
  std::strncpy(h.sta, t.sta.c_str(), sizeof h.sta - 1);
  std::strncpy(h.net, t.net.c_str(), sizeof h.net - 1);
  // Without loc the old TRACE_HEADER layout is laid over the same bytes, and its chan field (8
  // bytes written here) and datatype sit where that layout puts them.
  if (t.loc) {
    std::strncpy(h.chan, t.chan.c_str(), sizeof h.chan - 1);
    std::strncpy(h.loc, t.loc, sizeof h.loc - 1);
  } else {
    std::strncpy(reinterpret_cast<TRACE_HEADER *>(&h)->chan, t.chan.c_str(), 8);
  }
  const uint16_t one = 1;
  // The host is little-endian when the first byte of the 16-bit value 1 is 1.
  const bool little = *reinterpret_cast<const char *>(&one) == 1;
  char *dt = t.loc ? h.datatype : reinterpret_cast<TRACE_HEADER *>(&h)->datatype;
  // Three bytes, so the terminating NUL is copied as well.
  std::memcpy(dt, little ? "i4" : "s4", 3);
  std::memcpy(m.data(), &h, sizeof h);
  return m;
}

void putTrace(SHM_INFO *region, const Trace &t) {
  std::vector<char> m = traceBytes(t);
  MSG_LOGO logo{};
  // An explicit type wins; otherwise loc chooses between TYPE_TRACEBUF2 and TYPE_TRACEBUF.
  GetType(t.type ? t.type : (t.loc ? "TYPE_TRACEBUF2" : "TYPE_TRACEBUF"), &logo.type);
  if (t.module < 0)
    GetModId("MOD_TEST", &logo.mod);
  else
    logo.mod = static_cast<unsigned char>(t.module);
  GetLocalInst(&logo.instid);
  tport_putmsg(region, &logo, static_cast<long>(m.size()), m.data());
}

double nowSeconds() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  // Wall-clock seconds with microseconds, on the same scale as trace start and end times.
  return tv.tv_sec + tv.tv_usec / 1e6;
}

const StationGroupProfile &libraryForm() {
  // Built once, on the first call, by the lambda; every later call returns the same object.
  static const StationGroupProfile p = [] {
    StationGroupProfile q = StationGroupProfile::loggerscout();
    q.program = "latencytest";
    q.reftek = false;
    q.requireRtpdAddr = false;
    return q;
  }();
  return p;
}

void RingGroup::build(const StationGroupProfile &profile, const std::string &extra) {
  path = dir.file("rs.d");
  // extra is added after the fixed lines, so its keywords come later in the file.
  sgtest::spit(path, "RINGNAME TEST_RING\nMODULENAME MOD_TEST\nAGENTNAME ag1\nREGION reg\n"
                     "INSTALLATION INST_TEST\nPOLLDURATION 1\nDEBUGMODE 0\n" + extra);
  group.reset(new StationGroupEW(profile, &agentType[0], &version[0], &path[0]));
  ring.heartbeats();
}

namespace {

// Set by the hook when the pass's reader sleeps; cleared before each pass.
std::atomic<bool> readerWaited{false};

void noteReaderWait(unsigned ms) {
  readerWaited = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

void RingGroup::passWhenWaiting(const std::function<void()> &whenWaiting) {
  // The pass's reader sleeps only on an empty ring: from then on, nothing
  // the helper does can come before a message put earlier, however slowly
  // the pass got going.
  readerWaited = false;
  // Installed before the helper starts and removed only after the join, so only this pass's sleeps
  // are seen.
  sleep_ew_set_hook(noteReaderWait);
  std::thread helper([&] {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // If the reader never sleeps, the helper still acts after 30 s, so the join cannot wait
    // forever.
    while (!readerWaited && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    whenWaiting();
  });
  gather();
  helper.join();
  sleep_ew_set_hook(nullptr);
}

void RingGroup::gather() {
  HangGuard::call("gatherDP", [this] { group->gatherDP(); });
}

void RingGroup::pass(int delayMs) {
  // Negative delay is for forms that end by themselves: no signal and no end message.
  if (delayMs < 0) {
    gather();
    return;
  }
  // Installed before the helper can raise the signal.
  signal(SIGALRM, alarm_signal_handler);
  passWhenWaiting([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    // The signal is raised before the end message goes in, so both reach a pass that is blocking.
    kill(getpid(), SIGALRM);
    Trace end;
    end.net = "ZZ";
    end.sta = "END";
    end.chan = "END";
    end.end = nowSeconds();
    // A one-second trace that ends now.
    end.start = end.end - 1;
    put(end);
  });
}

StationDynamic_skel *RingGroup::station(const char *key) {
  return group->getStation(const_cast<char *>(key));
}

const char *RingGroup::dyn(const char *key, const std::string &param) {
  StationDynamic_skel *s = station(key);
  return s ? s->Dynamic.getParameterValue(param.c_str()) : nullptr;
}

double RingGroup::data(const char *key, const std::string &param) {
  StationDynamic_skel *s = station(key);
  return s ? s->DynamicData.getParameterDouble(param.c_str()) : -1.0;
}

std::string RingGroup::dp(const char *key) {
  char *m = group->getMessageDP(station(key));
  std::string s = m ? m : "(null)";
  // getMessageDP hands back an allocated buffer that is freed here; on nullptr the text is
  // "(null)", and free does nothing.
  std::free(m);
  return s;
}

}  // namespace rstest
