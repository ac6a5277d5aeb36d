// The asyncio bridge.
//
// Each event loop that starts calls gets one channel: a queue of finished
// operations and a wake-up descriptor registered with the loop's add_reader.
// Runtime threads push outcomes and wake the loop (one write per batch); the
// loop's own thread drains the queue, already holding the interpreter lock,
// and completes the futures. Runtime threads therefore never take the
// interpreter lock, and nothing touches Python while it shuts down.
//
// One turn of the loop delivers outcomes for a short time only (kDrainBudget,
// at least one outcome): what is left is taken by a continuation that the
// drain schedules with the loop's call_soon, so that the loop's other
// callbacks run between large results. Until the queue is found empty the
// channel stays draining: runtime threads push without waking the loop, and
// a wake-up that still arrives starts no second drain.
//
// A channel lives as long as its loop: it is kept on the loop (never by a
// thread), and is retired once the loop is collected or found closed. A
// retired channel completes no future: outcomes that still arrive are
// released, unread, the next time a loop thread holds the interpreter lock.
// In the child of a fork() every inherited channel is left alone.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "core/http/client.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/wake.hpp"
#include "python/errors.hpp"
#include "python/pycore.hpp"

namespace velmora::py {
namespace {

struct Entry {
  PyObject* future;        // owned; released on the loop thread
  Completion* completion;  // nullptr: the operation ended without an outcome
};

// Interpreter lock held: lets go of an outcome without completing its future.
void release_entry(Entry& e) {
  delete e.completion;
  Py_DECREF(e.future);
}

// Outcomes that reached a retired channel (any thread; a lock-free stack).
struct RetiredEntry {
  Entry entry;
  std::uint64_t generation;
  RetiredEntry* next;
};
std::atomic<RetiredEntry*> g_retired{nullptr};

void retire_entry(Entry e) {
  auto* node = new RetiredEntry{e, rt::process_generation(), nullptr};
  node->next = g_retired.load(std::memory_order_relaxed);
  while (!g_retired.compare_exchange_weak(node->next, node, std::memory_order_release,
                                          std::memory_order_relaxed)) {
  }
}

// Interpreter lock held.
void release_retired() {
  if (g_retired.load(std::memory_order_relaxed) == nullptr) return;
  RetiredEntry* node = g_retired.exchange(nullptr, std::memory_order_acquire);
  while (node != nullptr) {
    RetiredEntry* next = node->next;
    // A parent's outcome, inherited through fork(), is left alone.
    if (node->generation == rt::process_generation()) {
      release_entry(node->entry);
      delete node;
    }
    node = next;
  }
}

// The loop's queue of outcomes to deliver to its futures.
class Channel {
 public:
  int fd() const { return wake_.fd(); }

  // Any thread. True when the caller must wake the loop (signal()): no
  // wake-up is pending and the loop is not draining.
  bool push(Entry e) {
    std::lock_guard lock(mu_);
    if (retired_) {
      retire_entry(e);
      return false;
    }
    entries_.push_back(e);
    if (signaled_ || draining_) return false;
    signaled_ = true;
    return true;
  }

  void signal() { wake_.signal(); }

  // Loop thread: consumes the wake-ups written so far.
  void take_wakeups() { wake_.drain(); }

  // Loop thread, interpreter lock held: delivers outcomes in the order they
  // were pushed, until the queue stays empty or `deadline` has passed (one
  // outcome at least). True when outcomes remain: the channel then stays
  // draining, and the caller must drain again on a later turn of the loop.
  bool drain(void (*deliver)(Entry&), std::chrono::steady_clock::time_point deadline) {
    release_retired();
    std::vector<Entry> batch;
    for (;;) {
      {
        std::lock_guard lock(mu_);
        batch.swap(entries_);
        signaled_ = false;
        draining_ = !batch.empty();
        if (!draining_) return false;
      }
      for (std::size_t i = 0; i < batch.size();) {
        deliver(batch[i++]);
        if (std::chrono::steady_clock::now() >= deadline) return hold_back(batch, i);
      }
      batch.clear();
    }
  }

  // Interpreter lock held: the loop is gone or closed. Nothing is delivered
  // through the channel any more; what waits in it is released. The
  // descriptor is closed with the channel, once no runtime thread holds it.
  void retire() {
    attached = false;
    loop_ref = nullptr;
    std::vector<Entry> left;
    {
      std::lock_guard lock(mu_);
      retired_ = true;
      left.swap(entries_);
    }
    for (auto& e : left) release_entry(e);
  }

  // The process that made the channel (see rt::process_generation).
  const std::uint64_t generation = rt::process_generation();
  // Interpreter lock held for all three: the channel still serves its loop;
  // a weak reference to that loop (owned by the channel's Python object;
  // nullptr when the loop takes none); a continuation of the drain is
  // scheduled on the loop.
  bool attached = false;
  PyObject* loop_ref = nullptr;
  bool continuing = false;

 private:
  // The drain's time is up with batch[done..] undelivered: those go back to
  // the front of the queue, ahead of what arrived meanwhile. True when
  // anything is left to deliver.
  bool hold_back(std::vector<Entry>& batch, std::size_t done) {
    batch.erase(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(done));
    {
      std::lock_guard lock(mu_);
      if (!retired_) {
        batch.insert(batch.end(), entries_.begin(), entries_.end());
        entries_.swap(batch);
        batch.clear();
        draining_ = !entries_.empty();
        return draining_;
      }
    }
    // Retired while delivering: what is left is released, not delivered.
    for (auto& e : batch) release_entry(e);
    return false;
  }

  rt::WakeFd wake_;
  std::mutex mu_;
  std::vector<Entry> entries_;
  bool signaled_ = false;  // a wake-up was (or is about to be) written
  bool draining_ = false;
  bool retired_ = false;
};

// Wake-ups owed by a worker to the loops it completed calls for, written
// once the worker's current jobs are done (one per loop and batch).
struct PendingSignals : rt::BatchHook {
  std::vector<std::shared_ptr<Channel>> channels;
  PendingSignals() {
    run = [](rt::BatchHook* h) {
      auto* self = static_cast<PendingSignals*>(h);
      for (auto& c : self->channels) c->signal();
      self->channels.clear();
    };
  }
};
thread_local PendingSignals t_signals;

void wake_loop(std::shared_ptr<Channel>&& channel) {
  if (!rt::Runtime::on_worker()) {
    channel->signal();
    return;
  }
  bool known = false;
  for (auto& c : t_signals.channels) known = known || c == channel;
  if (!known) t_signals.channels.push_back(std::move(channel));
  rt::Runtime::at_batch_end(&t_signals);
}

PyObject* s_get_running_loop = nullptr;
PyObject* s_create_future = nullptr;
PyObject* s_add_done_callback = nullptr;
PyObject* s_cancelled = nullptr;
PyObject* s_set_result = nullptr;
PyObject* s_set_exception = nullptr;
PyObject* s_add_reader = nullptr;
PyObject* s_call_soon = nullptr;
PyObject* s_resume = nullptr;
PyObject* s_channel_attr = nullptr;
PyObject* s_fallback_channels = nullptr;  // loops that refuse attributes

bool init_names() {
  if (s_get_running_loop) return true;
  Object asyncio = Object::steal(PyImport_ImportModule("asyncio"));
  if (!asyncio) return false;
  PyObject* grl = PyObject_GetAttrString(asyncio.get(), "get_running_loop");
  if (!grl) return false;
  s_create_future = PyUnicode_InternFromString("create_future");
  s_add_done_callback = PyUnicode_InternFromString("add_done_callback");
  s_cancelled = PyUnicode_InternFromString("cancelled");
  s_set_result = PyUnicode_InternFromString("set_result");
  s_set_exception = PyUnicode_InternFromString("set_exception");
  s_add_reader = PyUnicode_InternFromString("add_reader");
  s_call_soon = PyUnicode_InternFromString("call_soon");
  s_resume = PyUnicode_InternFromString("resume");
  s_channel_attr = PyUnicode_InternFromString("_velmora_channel");
  s_fallback_channels = PyDict_New();
  if (!s_create_future || !s_add_done_callback || !s_cancelled || !s_set_result || !s_set_exception ||
      !s_add_reader || !s_call_soon || !s_resume || !s_channel_attr || !s_fallback_channels) {
    Py_DECREF(grl);
    return false;
  }
  s_get_running_loop = grl;
  return true;
}

// ---- the channel as a Python object (kept on the loop)

struct ChannelObject {
  PyObject_HEAD
  std::shared_ptr<Channel> channel;
  PyObject* loop_ref;  // weak reference to the loop, or nullptr
};

// The channel objects of this process that hold a weak reference to their
// loop, looked over when a new channel is made (interpreter lock held).
std::vector<ChannelObject*> g_channel_objects;

bool inherited(const Channel& c) { return c.generation != rt::process_generation(); }

// The loop a weak reference points to (a new reference), or nullptr.
PyObject* weak_target(PyObject* ref) {
#if PY_VERSION_HEX >= 0x030D0000
  PyObject* o = nullptr;
  if (PyWeakref_GetRef(ref, &o) < 0) {
    PyErr_Clear();
    return nullptr;
  }
  return o;
#else
  PyObject* o = PyWeakref_GetObject(ref);
  if (o == nullptr) {
    PyErr_Clear();
    return nullptr;
  }
  return o == Py_None ? nullptr : Py_NewRef(o);
#endif
}

void channel_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  auto* co = reinterpret_cast<ChannelObject*>(self);
  auto& reg = g_channel_objects;
  reg.erase(std::remove(reg.begin(), reg.end(), co), reg.end());
  if (co->channel && inherited(*co->channel)) {
    // The parent's channel: its lock may be held by a thread that is not
    // in this process. Leaked on purpose.
    new std::shared_ptr<Channel>(std::move(co->channel));
  } else if (co->channel) {
    co->channel->retire();
  }
  co->channel.~shared_ptr<Channel>();
  Py_XDECREF(co->loop_ref);
  tp->tp_free(self);
  Py_DECREF(tp);
}

void deliver(Entry& e) {
  Completion* c = e.completion;
  PyObject* fut = e.future;
  if (c) {
    Object cancelled = Object::steal(PyObject_CallMethodNoArgs(fut, s_cancelled));
    bool is_cancelled = false;
    if (!cancelled) {
      PyErr_Print();
    } else {
      is_cancelled = cancelled.get() == Py_True;
    }
    if (!is_cancelled) {
      bool is_error = false;
      PyObject* value = c->build(is_error);
      if (!value) {
        // A result that cannot be converted is delivered as the error raised.
        value = take_raised_exception();
        is_error = true;
      }
      if (value) {
        Object r = Object::steal(
            PyObject_CallMethodOneArg(fut, is_error ? s_set_exception : s_set_result, value));
        if (!r) PyErr_Print();
        Py_DECREF(value);
      }
    }
    delete c;
  }
  Py_DECREF(fut);
}

// How long one turn of the loop delivers outcomes before it lets the loop's
// other callbacks run. A large result takes milliseconds to convert and goes
// alone; small ones take microseconds, and hundreds still go in one turn.
// Reading the clock after each outcome costs about 25 ns.
constexpr std::chrono::steady_clock::duration kDrainBudget = std::chrono::milliseconds(2);

// Loop thread: drains `ch` for one turn; what is left is drained by the
// channel's resume, scheduled with the running loop's call_soon. Should
// that fail, the rest is delivered now.
void drain_turn(PyObject* self, Channel& ch) {
  if (!ch.drain(&deliver, std::chrono::steady_clock::now() + kDrainBudget)) return;
  Object loop = Object::steal(PyObject_CallNoArgs(s_get_running_loop));
  Object resume = Object::steal(loop ? PyObject_GetAttr(self, s_resume) : nullptr);
  Object handle = Object::steal(resume ? PyObject_CallMethodOneArg(loop.get(), s_call_soon, resume.get()) : nullptr);
  if (handle) {
    ch.continuing = true;
    return;
  }
  PyErr_Print();
  ch.drain(&deliver, std::chrono::steady_clock::time_point::max());
}

// The channel's reader: the loop's descriptor is readable.
PyObject* channel_drain(PyObject* self, PyObject*) {
  // Keeps the channel alive while it runs, whatever the steps release.
  std::shared_ptr<Channel> ch = reinterpret_cast<ChannelObject*>(self)->channel;
  // A parent's channel, woken by the parent through the descriptor both
  // processes hold, is not this process's to drain.
  if (!ch || inherited(*ch)) Py_RETURN_NONE;
  ch->take_wakeups();
  // With a continuation scheduled, that continuation delivers what waits.
  if (!ch->continuing) drain_turn(self, *ch);
  Py_RETURN_NONE;
}

// The continuation of a drain that ran out of time.
PyObject* channel_resume(PyObject* self, PyObject*) {
  std::shared_ptr<Channel> ch = reinterpret_cast<ChannelObject*>(self)->channel;
  if (!ch || inherited(*ch) || !ch->continuing) Py_RETURN_NONE;
  ch->continuing = false;
  drain_turn(self, *ch);
  Py_RETURN_NONE;
}

PyMethodDef channel_methods[] = {
    {"drain", channel_drain, METH_NOARGS, nullptr},
    {"resume", channel_resume, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
PyType_Slot channel_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&channel_dealloc)},
    {Py_tp_methods, channel_methods},
    {0, nullptr},
};
PyType_Spec channel_spec = {"velmora_sdk._Channel", sizeof(ChannelObject), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, channel_slots};
PyTypeObject* channel_type = nullptr;

// ---- the future's done-callback: forwards a cancellation to the operation

struct CancelCallback {
  PyObject_HEAD
  std::shared_ptr<rt::CancelToken> token;
};

void cancel_cb_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  reinterpret_cast<CancelCallback*>(self)->token.~shared_ptr<rt::CancelToken>();
  tp->tp_free(self);
  Py_DECREF(tp);
}

PyObject* cancel_cb_call(PyObject* self, PyObject* args, PyObject*) {
  if (PyTuple_GET_SIZE(args) != 1) Py_RETURN_NONE;
  Object cancelled = Object::steal(PyObject_CallMethodNoArgs(PyTuple_GET_ITEM(args, 0), s_cancelled));
  if (!cancelled) return nullptr;
  if (cancelled.get() == Py_True) reinterpret_cast<CancelCallback*>(self)->token->cancel();
  Py_RETURN_NONE;
}

PyType_Slot cancel_cb_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&cancel_cb_dealloc)},
    {Py_tp_call, reinterpret_cast<void*>(&cancel_cb_call)},
    {0, nullptr},
};
PyType_Spec cancel_cb_spec = {"velmora_sdk._CancelCallback", sizeof(CancelCallback), 0,
                              Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, cancel_cb_slots};
PyTypeObject* cancel_cb_type = nullptr;

bool init_types() {
  if (!channel_type) {
    channel_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&channel_spec));
    if (!channel_type) return false;
  }
  if (!cancel_cb_type) {
    cancel_cb_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&cancel_cb_spec));
    if (!cancel_cb_type) return false;
  }
  return true;
}

// The last loop this thread used (only compared, never dereferenced) and
// its channel (not owned: the loop owns it).
thread_local const PyObject* t_loop = nullptr;
thread_local std::weak_ptr<Channel> t_channel;

// The channel still serves `loop` in this process.
bool serves(const Channel& c, PyObject* loop) {
  if (!c.attached || inherited(c)) return false;
  if (c.loop_ref == nullptr) return true;
  PyObject* target = weak_target(c.loop_ref);
  Py_XDECREF(target);
  return target == loop;
}

// Retires the channels whose loop was collected or closed (a closed loop
// never drains again), and lets go of what they held.
void sweep_channels() {
  release_retired();
  std::vector<ChannelObject*> objs;
  for (ChannelObject* co : g_channel_objects) {
    Py_INCREF(reinterpret_cast<PyObject*>(co));
    objs.push_back(co);
  }
  for (ChannelObject* co : objs) {
    Channel* ch = co->channel.get();
    if (ch != nullptr && !inherited(*ch) && ch->attached) {
      Object loop = Object::steal(weak_target(co->loop_ref));
      bool closed = !loop;
      if (loop) {
        Object r = Object::steal(PyObject_CallMethod(loop.get(), "is_closed", nullptr));
        if (!r) PyErr_Clear();
        closed = r && r.get() == Py_True;
      }
      if (closed) {
        ch->retire();
        if (loop && PyObject_DelAttr(loop.get(), s_channel_attr) < 0) PyErr_Clear();
      }
    }
    Py_DECREF(reinterpret_cast<PyObject*>(co));
  }
  // Loops that refuse attributes keep their channel in a table, which holds
  // the loop: closed ones leave it.
  Object items = Object::steal(PyDict_Items(s_fallback_channels));
  if (!items) {
    PyErr_Clear();
    return;
  }
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    PyObject* pair = PyList_GET_ITEM(items.get(), i);
    PyObject* loop = PyTuple_GET_ITEM(pair, 0);
    PyObject* holder = PyTuple_GET_ITEM(pair, 1);
    Object r = Object::steal(PyObject_CallMethod(loop, "is_closed", nullptr));
    if (!r) PyErr_Clear();
    if (!r || r.get() != Py_True) continue;
    auto* co = reinterpret_cast<ChannelObject*>(holder);
    if (co->channel && !inherited(*co->channel)) co->channel->retire();
    if (PyDict_DelItem(s_fallback_channels, loop) < 0) PyErr_Clear();
  }
}

std::shared_ptr<Channel> channel_for(PyObject* loop) {
  if (loop == t_loop) {
    std::shared_ptr<Channel> ch = t_channel.lock();
    if (ch && serves(*ch, loop)) return ch;
  }
  PyObject* holder = nullptr;
  Object existing = Object::steal(PyObject_GetAttr(loop, s_channel_attr));
  if (!existing) {
    PyErr_Clear();
    PyObject* fb = PyDict_GetItemWithError(s_fallback_channels, loop);
    if (fb) existing = Object::borrow(fb);
    else if (PyErr_Occurred()) return nullptr;
  }
  if (existing && Py_TYPE(existing.get()) == channel_type &&
      serves(*reinterpret_cast<ChannelObject*>(existing.get())->channel, loop)) {
    holder = existing.get();
  } else {
    sweep_channels();
    PyObject* o = channel_type->tp_alloc(channel_type, 0);
    if (!o) return nullptr;
    Object obj = Object::steal(o);
    auto* co = reinterpret_cast<ChannelObject*>(o);
    new (&co->channel) std::shared_ptr<Channel>(std::make_shared<Channel>());
    co->loop_ref = nullptr;
    if (co->channel->fd() < 0) {
      PyErr_SetFromErrno(PyExc_OSError);
      return nullptr;
    }
    Object drain = Object::steal(PyObject_GetAttrString(o, "drain"));
    Object fd = Object::steal(PyLong_FromLong(co->channel->fd()));
    if (!drain || !fd) return nullptr;
    Object r = Object::steal(PyObject_CallMethodObjArgs(loop, s_add_reader, fd.get(), drain.get(), nullptr));
    if (!r) return nullptr;
    if (PyObject_SetAttr(loop, s_channel_attr, o) < 0) {
      PyErr_Clear();
      if (PyDict_SetItem(s_fallback_channels, loop, o) < 0) return nullptr;
    } else {
      // Kept on the loop: a weak reference lets a closed loop be found.
      co->loop_ref = PyWeakref_NewRef(loop, nullptr);
      if (co->loop_ref == nullptr) PyErr_Clear();
      else g_channel_objects.push_back(co);
    }
    co->channel->loop_ref = co->loop_ref;
    co->channel->attached = true;
    existing = obj;
    holder = o;
  }
  t_loop = loop;
  t_channel = reinterpret_cast<ChannelObject*>(holder)->channel;
  return reinterpret_cast<ChannelObject*>(holder)->channel;
}

}  // namespace

class PendingCall {
 public:
  PyObject* future;
  std::shared_ptr<Channel> channel;
};

PendingCall* begin_call(PyObject** future_out, std::shared_ptr<rt::CancelToken>* token_out) {
  if (!init_names() || !init_types()) return nullptr;
  Object loop = Object::steal(PyObject_CallNoArgs(s_get_running_loop));
  if (!loop) return nullptr;
  std::shared_ptr<Channel> channel = channel_for(loop.get());
  if (!channel) return nullptr;
  Object fut = Object::steal(PyObject_CallMethodNoArgs(loop.get(), s_create_future));
  if (!fut) return nullptr;
  auto token = std::make_shared<rt::CancelToken>();
  PyObject* cb = cancel_cb_type->tp_alloc(cancel_cb_type, 0);
  if (!cb) return nullptr;
  new (&reinterpret_cast<CancelCallback*>(cb)->token) std::shared_ptr<rt::CancelToken>(token);
  Object cbo = Object::steal(cb);
  Object r = Object::steal(PyObject_CallMethodOneArg(fut.get(), s_add_done_callback, cb));
  if (!r) return nullptr;
  auto* call = new PendingCall{Py_NewRef(fut.get()), std::move(channel)};
  *future_out = fut.release();
  *token_out = std::move(token);
  return call;
}


void complete_call(PendingCall* call, Completion* outcome) {
  if (call->channel->push(Entry{call->future, outcome})) wake_loop(std::move(call->channel));
  delete call;
}

void drop_call(PendingCall* call) {
  if (call->channel->push(Entry{call->future, nullptr})) wake_loop(std::move(call->channel));
  delete call;
}

// ---- starts: every operation is handed to the runtime at the moment its
// method is called, so it runs whether or not the loop gets another turn:
// to an I/O thread that is awake (see run_on_awake_io_thread), else to the
// workers (waking one if none is awake).

void queue_start(rt::Job* start) {
  start->next = nullptr;
  if (http::run_on_awake_io_thread(start)) return;
  rt::Runtime::get().post(start);
}

namespace {
struct PanicCompletion final : Completion {
  explicit PanicCompletion(std::string t) : text(std::move(t)) {}
  std::string text;
  PyObject* build(bool& is_error) override {
    is_error = true;
    return make_exception(operation_panic_type(),
                          "internal fault in an SDK operation: " + (text.empty() ? std::string("unknown error") : text));
  }
};
}  // namespace

Completion* panic_completion(std::string text) { return new PanicCompletion(std::move(text)); }

PyObject* runtime_failed(const char* what) {
  PyErr_SetString(panic_type(), (std::string("the SDK runtime could not be started: ") + what).c_str());
  return nullptr;
}

}  // namespace velmora::py
