// The facade VelmoraSdk: builds the shared transport handle from a
// configuration or the environment and hands out one client object per
// service.
#include "core/config.hpp"
#include "core/env.hpp"
#include "core/rpc/client.hpp"
#include "py/py_records.hpp"
#include "python/errors.hpp"
#include "python/handwritten.hpp"

namespace velmora::py {
namespace {

// Each instance owns one Facade, built whole in make_facade and destroyed by record_dealloc.
struct Facade {
  // The transport handle that every client getter except `rpc` builds a fresh client from.
  SdkConfig config;
  // Built once with the handle; every `rpc` read hands out a copy sharing
  // its token cache, refresh lock, network map and payment settings.
  rpc::RpcApiClient rpc;
};
using FacadeObject = RecordObject<Facade>;

// The package version, put in by the build (python/CMakeLists.txt).
#ifndef VELMORA_SDK_VERSION
#error "VELMORA_SDK_VERSION must name the package version"
#endif

// Identifies this binding for the User-Agent: the package version the module
// was built as, and the running interpreter's (a failure only gives
// "unknown").
ClientInfo python_client_info() {
  ClientInfo info;
  info.lang = "python";
  info.lang_version = "unknown";
  info.sdk_version = VELMORA_SDK_VERSION;
  Object sys = Object::steal(PyImport_ImportModule("sys"));
  Object vi = sys ? Object::steal(PyObject_GetAttrString(sys.get(), "version_info")) : Object();
  if (vi) {
    std::string v;
    bool ok = true;
    for (const char* part : {"major", "minor", "micro"}) {
      Object n = Object::steal(PyObject_GetAttrString(vi.get(), part));
      // On a missing attribute x gets a dummy value, because the `!n` test below rejects it first;
      // values over 32 bits are refused as well.
      unsigned long x = n ? PyLong_AsUnsignedLong(n.get()) : static_cast<unsigned long>(-1);
      if (!n || PyErr_Occurred() || x > 0xFFFFFFFFul) {
        ok = false;
        break;
      }
      // The parts are joined with dots, so 3, 12 and 1 give "3.12".
      if (!v.empty()) v += '.';
      v += std::to_string(x);
    }
    if (ok) info.lang_version = v;
  }
  // Clears any error left by the import or the attribute reads, so that building the facade starts
  // with no pending exception.
  PyErr_Clear();
  return info;
}

// Set only by create_type_VelmoraSdk; make_facade allocates through it, so the type must exist
// before any instance is made.
PyTypeObject* g_type = nullptr;

// Raises the build error if there is one; otherwise makes the rpc client from the handle and the
// optional rpc section, then moves both into a new instance.
PyObject* make_facade(Result<SdkConfig>&& built, const SdkFullConfig& config) {
  if (!built.ok()) return raise_sdk_err(built.error());
  SdkConfig handle = std::move(built).value();
  // No rpc section in the configuration passes nullptr.
  rpc::RpcApiClient client = rpc::RpcApiClient::create(handle, config.rpc ? &*config.rpc : nullptr);
  return wrap_record<Facade>(g_type, Facade{std::move(handle), std::move(client)});
}

const char* const kNewParams[] = {"config", nullptr};
// One parameter, `config`, and it is required.
const ParamSpec kNewSpec{"VelmoraSdk", "__new__", kNewParams, 1, 1};

PyObject* facade_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  VELMORA_PY_TRY
  PyObject* argv[1] = {};
  if (!match_tuple_args(kNewSpec, args, kwargs, argv)) return nullptr;
  SdkFullConfig config;
  // `config` holds a borrowed reference; conversion errors get the "argument 'config'" prefix.
  if (!arg_from_py(argv[0], config, "config")) return nullptr;
  ClientInfo info = python_client_info();
  return make_facade(new_with_client_info(config, info), config);
  VELMORA_PY_CATCH
}

// The environment configuration's error is raised before any handle is built.
PyObject* facade_from_env(PyObject*, PyObject*) {
  VELMORA_PY_TRY
  ClientInfo info = python_client_info();
  Result<SdkFullConfig> config = sdk_full_config_from_env();
  if (!config.ok()) return raise_sdk_err(config.error());
  // The same configuration supplies both the handle and the rpc section.
  return make_facade(new_with_client_info(config.value(), info), config.value());
  VELMORA_PY_CATCH
}

// The cast holds only for instances of this type, which are the only objects the getters below are
// installed on.
const SdkConfig& handle_of(PyObject* self) { return reinterpret_cast<FacadeObject*>(self)->value.config; }

// Each read of the attribute makes a new client object from the shared handle.
#define CLIENT_GETTER(attr, Cls) \
  PyObject* get_##attr(PyObject* self, void*) { return make_##Cls(handle_of(self)); }
#ifdef VELMORA_HAS_AdminApiClient
CLIENT_GETTER(admin, AdminApiClient)
#endif
#ifdef VELMORA_HAS_StreamsApiClient
CLIENT_GETTER(streams, StreamsApiClient)
#endif
#ifdef VELMORA_HAS_WebhooksApiClient
CLIENT_GETTER(webhooks, WebhooksApiClient)
#endif
#ifdef VELMORA_HAS_KvStoreApiClient
CLIENT_GETTER(kvstore, KvStoreApiClient)
#endif
#ifdef VELMORA_HAS_SqlApiClient
CLIENT_GETTER(sql, SqlApiClient)
#endif
#ifdef VELMORA_HAS_RpcApiClient
PyObject* get_rpc(PyObject* self, void*) {
  // Passes the stored client rather than building one from the handle.
  return make_RpcApiClient(reinterpret_cast<FacadeObject*>(self)->value.rpc);
}
#endif

// Only the clients compiled in get an attribute; the all-null entry ends the table.
PyGetSetDef facade_getset[] = {
#ifdef VELMORA_HAS_AdminApiClient
    {"admin", &get_admin, nullptr, nullptr, nullptr},
#endif
#ifdef VELMORA_HAS_StreamsApiClient
    {"streams", &get_streams, nullptr, nullptr, nullptr},
#endif
#ifdef VELMORA_HAS_WebhooksApiClient
    {"webhooks", &get_webhooks, nullptr, nullptr, nullptr},
#endif
#ifdef VELMORA_HAS_KvStoreApiClient
    {"kvstore", &get_kvstore, nullptr, nullptr, nullptr},
#endif
#ifdef VELMORA_HAS_SqlApiClient
    {"sql", &get_sql, nullptr, nullptr, nullptr},
#endif
#ifdef VELMORA_HAS_RpcApiClient
    {"rpc", &get_rpc, nullptr, nullptr, nullptr},
#endif
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef facade_methods[] = {
    {"from_env", &facade_from_env, METH_NOARGS | METH_STATIC,
     "from_env()\n--\n\nCreates a new SDK instance using configuration from environment variables."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot facade_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&record_dealloc<Facade>)},
    {Py_tp_new, reinterpret_cast<void*>(&facade_new)},
    {Py_tp_getset, facade_getset},
    {Py_tp_methods, facade_methods},
    {Py_tp_doc, const_cast<char*>("VelmoraSdk(config)\n--\n\n")},
    {0, nullptr},
};
// The basic size makes room for the Facade value after the object header.
PyType_Spec facade_spec = {"builtins.VelmoraSdk", sizeof(FacadeObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
                           facade_slots};

}  // namespace

PyTypeObject* create_type_VelmoraSdk() {
  // A failed creation leaves g_type null, so a later call tries again.
  if (!g_type) g_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&facade_spec));
  return g_type;
}

}  // namespace velmora::py
