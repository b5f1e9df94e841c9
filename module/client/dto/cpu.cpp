/*
 * Binds the CPU records to CNware's JSON. CPU and CPU_Setting share bind_common, load_bind_cpus
 * and dump_common, so both use the same keys for the common members. CPU adds threads and vcpus on
 * the same extractor, and the pinned vCPU array is converted only after all scalars are read.
 */
#include "module/client/dto/cpu.h"

namespace cnware {

using namespace json_spirit;

namespace {
const char CPU_LOAD_FAILED[] = "Failed to load CPU setting, details: %s.\n";
}

bool Bind_CPU::operator<<(const Object& obj) {
  // Uses extract rather than extract_or_throw, unlike the other CPU loaders here.
  return CNWARE_LOAD(CPU_LOAD_FAILED, [&] { extract(obj)("cpus", cpus)("vcpu", vcpu); });
}

void Bind_CPU::operator>>(Object& obj) const {
  insert(obj)("cpus", cpus)("vcpu", vcpu);
}

void CPU_Common::bind_common(Extractor& ex, const Array*& bind_cpus_array) {
  ex("arch", arch)("bindCpu", bind_cpus_array, FG_NOTHROW)("cores", cores)("current", current)(
      "gurantees", guarantees, FG_NOTHROW)("mode", mode)("quota", quota, FG_NOTHROW)(
      "shares", shares)("sockets", sockets);
}

void CPU_Common::load_bind_cpus(const Array* bind_cpus_array) {
  // A missing or empty "bindCpu" array leaves bind_cpus as it was.
  if (!bind_cpus_array || bind_cpus_array->empty()) return;
  bind_cpus.reserve(bind_cpus.size() + bind_cpus_array->size());
  trans_array_to_throw(bind_cpus, *bind_cpus_array);
}

void CPU_Common::dump_common(Object& obj) const {
  // guarantees and quota are optional on load but always written; bindCpu is left out when no vCPU
  // is pinned.
  insert(obj)("arch", arch)("bindCpu", bind_cpus | skip_empty)("cores", cores)("current", current)(
      "gurantees", guarantees)("mode", mode)("quota", quota)("shares", shares)("sockets", sockets);
}

bool CPU::operator<<(const Object& obj) {
  return CNWARE_LOAD(CPU_LOAD_FAILED, [&] {
    const Array* bind = nullptr;
    auto ex = extract_or_throw(obj);
    bind_common(ex, bind);
    ex("threads", threads)("vcpus", vcpus);
    load_bind_cpus(bind);
  });
}

void CPU::operator>>(Object& obj) const {
  dump_common(obj);
  insert(obj)("threads", threads)("vcpus", vcpus);
}

bool CPU_Setting::operator<<(const Object& obj) {
  return CNWARE_LOAD(CPU_LOAD_FAILED, [&] {
    const Array* bind = nullptr;
    auto ex = extract_or_throw(obj);
    bind_common(ex, bind);
    load_bind_cpus(bind);
  });
}

void CPU_Setting::operator>>(Object& obj) const {
  // Writes only the common members, since a setting has no threads or vcpus.
  dump_common(obj);
}

}  // namespace cnware
