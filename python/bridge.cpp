// The asyncio bridge.
//
// Each event loop that starts calls gets one channel: a queue of finished
// operations and an eventfd registered with the loop's add_reader. Runtime
// threads push outcomes and wake the loop (one write per batch); the loop's
// own thread drains the queue, already holding the interpreter lock, and
// completes the futures. Runtime threads therefore never take the
// interpreter lock, and nothing touches Python while it shuts down.
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "core/http/client.hpp"
#include "core/runtime/runtime.hpp"
#include "python/errors.hpp"
#include "python/pycore.hpp"

namespace velmora::py {
namespace {

struct Entry {
  PyObject* future;        // owned; released on the loop thread
  Completion* completion;  // nullptr: the operation ended without an outcome
};

// The loop's queue of outcomes to deliver to its futures.
class Channel {
 public:
  Channel() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~Channel() {
    if (fd_ >= 0) close(fd_);
  }
  int fd() const { return fd_; }

  // Any thread. True when the caller must wake the loop (signal()): no
  // wake-up is pending and the loop is not draining.
  bool push(Entry e) {
    std::lock_guard lock(mu_);
    entries_.push_back(e);
    if (signaled_ || draining_) return false;
    signaled_ = true;
    return true;
  }

  void signal() {
    std::uint64_t one = 1;
    ssize_t n;
    do {
      n = write(fd_, &one, sizeof one);
    } while (n < 0 && errno == EINTR);
  }

  // Loop thread, interpreter lock held: delivers outcomes until the queue
  // stays empty; what arrives meanwhile is taken in the same turn.
  void drain(void (*deliver)(Entry&)) {
    std::uint64_t v;
    while (read(fd_, &v, sizeof v) < 0 && errno == EINTR) {
    }
    std::vector<Entry> batch;
    for (;;) {
      {
        std::lock_guard lock(mu_);
        batch.swap(entries_);
        signaled_ = false;
        draining_ = !batch.empty();
        if (!draining_) return;
      }
      for (auto& e : batch) deliver(e);
      batch.clear();
    }
  }

 private:
  int fd_;
  std::mutex mu_;
  std::vector<Entry> entries_;
  bool signaled_ = false;  // a wake-up was (or is about to be) written
  bool draining_ = false;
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
  s_channel_attr = PyUnicode_InternFromString("_velmora_channel");
  s_fallback_channels = PyDict_New();
  if (!s_create_future || !s_add_done_callback || !s_cancelled || !s_set_result || !s_set_exception ||
      !s_add_reader || !s_channel_attr || !s_fallback_channels) {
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
};

void channel_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  reinterpret_cast<ChannelObject*>(self)->channel.~shared_ptr<Channel>();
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
#if PY_VERSION_HEX >= 0x030C0000
        value = PyErr_GetRaisedException();
#else
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);
        PyErr_NormalizeException(&t, &v, &tb);
        Py_XDECREF(t);
        Py_XDECREF(tb);
        value = v;
#endif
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

PyObject* channel_drain(PyObject* self, PyObject*) {
  // Keeps the channel alive while it runs, whatever the steps release.
  std::shared_ptr<Channel> ch = reinterpret_cast<ChannelObject*>(self)->channel;
  ch->drain(&deliver);
  Py_RETURN_NONE;
}

PyMethodDef channel_methods[] = {
    {"drain", channel_drain, METH_NOARGS, nullptr},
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

// The last loop this thread used (a strong reference, so its address cannot
// be reused by another loop) and its channel.
thread_local PyObject* t_loop = nullptr;
thread_local std::shared_ptr<Channel> t_channel;

std::shared_ptr<Channel> channel_for(PyObject* loop) {
  if (loop == t_loop) return t_channel;
  PyObject* holder = nullptr;
  Object existing = Object::steal(PyObject_GetAttr(loop, s_channel_attr));
  if (!existing) {
    PyErr_Clear();
    PyObject* fb = PyDict_GetItemWithError(s_fallback_channels, loop);
    if (fb) existing = Object::borrow(fb);
    else if (PyErr_Occurred()) return nullptr;
  }
  if (existing && Py_TYPE(existing.get()) == channel_type) {
    holder = existing.get();
  } else {
    PyObject* o = channel_type->tp_alloc(channel_type, 0);
    if (!o) return nullptr;
    Object obj = Object::steal(o);
    auto* co = reinterpret_cast<ChannelObject*>(o);
    new (&co->channel) std::shared_ptr<Channel>(std::make_shared<Channel>());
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
    }
    existing = obj;
    holder = o;
  }
  Py_INCREF(loop);
  Py_XDECREF(t_loop);
  t_loop = loop;
  t_channel = reinterpret_cast<ChannelObject*>(holder)->channel;
  return t_channel;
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
// to an I/O thread that is polling with nothing to do, else to the workers
// (waking one if none is awake).

void queue_start(rt::Job* start) {
  start->next = nullptr;
  if (http::run_on_polling_io_thread(start)) return;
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
