#!/usr/bin/env python3
"""Generates the C++ of libtav-types from the API catalogue (catalogue.json).

  apigen.py --catalogue catalogue.json --out DIR   writes the generated sources
  apigen.py --catalogue catalogue.json --check     prints the catalogue counts

Everything repetitive about the API types (classes, member tables,
descriptors, accessors, registration) comes from here; the rules the code
follows live in the managed-object runtime (platform/zulat/MemberAccess.h).
"""
import argparse
import json
import os
import sys

PRIM = {
    'string': ('std::string', 'Zulat::gStringTypeInfo'),
    'methodName': ('std::string', 'Zulat::gMethodNameTypeInfo'),
    'long': ('long', 'Zulat::gLongTypeInfo'),
    'int': ('int32_t', 'Zulat::gIntTypeInfo'),
    'boolean': ('bool', 'Zulat::gBoolTypeInfo'),
    'dateTime': ('Zulat::DateTime', 'Zulat::gDateTimeTypeInfo'),
    'anyType': (None, 'Zulat::gAnyTypeInfo'),
    'binary': ('Zulat::Binary', 'Zulat::gBinaryTypeInfo'),
}
RUNTIME_RECORDS = {
    'sirex.MethodFault': 'Zulat::gSirexMethodFaultTypeInfo',
    'sirex.RuntimeFault': 'Zulat::gSirexRuntimeFaultTypeInfo',
    'sirex.ManagedObject': 'Zulat::gSirexManagedObjectTypeInfo',
    'sirex.DynamicData': 'gSirexDynamicDataTypeInfo',
    'sirex.query.PropertyCollector': 'gSirexQueryPropertyCollectorTypeInfo',
    'sirex.fault.InvalidArgument': 'Zulat::gSirexFaultInvalidArgumentTypeInfo',
    'sirex.fault.ManagedObjectNotFound': 'Zulat::gSirexFaultManagedObjectNotFoundTypeInfo',
    'sirex.fault.NotSupported': 'Zulat::gSirexFaultNotSupportedTypeInfo',
}
CXX_KEYWORDS = {'class', 'default', 'delete', 'new', 'namespace', 'template', 'union', 'register', 'private',
                'public', 'protected', 'auto', 'operator', 'this', 'true', 'false', 'int', 'long', 'bool',
                'char', 'do', 'for', 'if', 'else', 'switch', 'case', 'return', 'const', 'static', 'virtual'}
VERSION_PREFIX = 'tav.replica.version.'
BASE_VERSION = 'sirex.version.version0'
RELEASED = [('v9_0_0_0', '9.0.0.0'), ('v8_0_2_0', '8.0.2.0'), ('version12', '13.0'), ('version11', '12.0'),
            ('version10', '11.0'), ('version9', '10.0'), ('version8', '9.0'), ('version7', '8.0'),
            ('version6', '7.0'), ('version5', '6.5')]
# The internal versions: the two that members carry, then the development
# versions that only extend the released line (no member names them).
INTERNAL = ['policyEngine', 'TAV_LOG'] + ['internal%02d' % n for n in range(1, 71)]
# The counts record that closes the version list: rows of the versions table,
# then what the runtime defines, with the pairs of the extensions table third.
COUNTS_TAIL = (1, 1, 1, 10, -1)


def fullver(v):
    return v if v.startswith('sirex.') else VERSION_PREFIX + v


class Cat:
    def __init__(self, data):
        self.d = data
        self.data = data['dataObjects']
        self.faults = data['faults']
        self.ifaces = data['interfaces']
        self.denums = data['dataEnums']
        self.fenums = data['faultEnums']
        self.by_wire = {}
        for kind, lst in (('data', self.data), ('fault', self.faults), ('iface', self.ifaces),
                          ('enum', self.denums), ('enum', self.fenums)):
            for t in lst:
                t['_kind'] = kind
                self.by_wire[t['wire']] = t
        for t in self.by_wire.values():
            t['_path'] = self.path(t['wire'])
            t['_cxx'] = 'Tav::Replica::' + '::'.join(t['_path'])
            t['_rec'] = 'g' + ''.join(p[0].upper() + p[1:] for p in t['wire'].split('.')) + 'TypeInfo'
            t['_ident'] = '_'.join(t['_path'])
        for t in self.ifaces:
            t['_methodObjects'] = 'gTavReplica%sMethodObjects' % t['_path'][-1]

    @staticmethod
    def path(wire):
        rest = wire[len('tav.replica.'):]
        parts = rest.split('.')
        if parts[0] == 'fault':
            parts = ['Fault'] + parts[1:]
        return parts

    def owner(self, t):
        p = t['_path']
        n = 2 if p[0] == 'Fault' else 1
        if len(p) <= n:
            return None
        wire = 'tav.replica.' + ('fault.' if p[0] == 'Fault' else '') + '.'.join(p[n - 1 if p[0] == 'Fault' else 0:-1])
        if p[0] == 'Fault':
            wire = 'tav.replica.fault.' + '.'.join(p[1:-1])
        return self.by_wire[wire]

    def record(self, tname):
        if tname in PRIM:
            return PRIM[tname][1]
        if tname in RUNTIME_RECORDS:
            return RUNTIME_RECORDS[tname]
        return self.by_wire[tname]['_rec']

    def kind_of(self, tname):
        if tname in PRIM:
            return tname
        if tname == 'sirex.MethodFault':
            return 'fault'
        if tname in ('sirex.ManagedObject', 'sirex.query.PropertyCollector'):
            return 'moref'
        k = self.by_wire[tname]['_kind']
        return {'iface': 'moref', 'data': 'data', 'fault': 'data', 'enum': 'enum'}[k]

    def member_type(self, p):
        """The C++ form of a data-object or fault member."""
        k = self.kind_of(p['type'])
        if p['array']:
            if k == 'data':
                return 'Kernix::Ref<Zulat::DataArray<%s>>' % self.by_wire[p['type']]['_cxx']
            if k == 'moref':
                return 'Kernix::Ref<Zulat::DataArray<Zulat::MoRef>>'
            if k == 'enum':
                return 'Kernix::Ref<Zulat::Array<%s>>' % self.by_wire[p['type']]['_cxx']
            return 'Kernix::Ref<Zulat::Array<%s>>' % PRIM[p['type']][0]
        if k == 'data':
            return 'Kernix::Ref<%s>' % self.by_wire[p['type']]['_cxx']
        if k == 'fault':
            return 'Kernix::Ref<Zulat::MethodFault>'
        if k == 'moref':
            return 'Kernix::Ref<Zulat::MoRef>'
        if k == 'anyType':
            return 'Kernix::Ref<Zulat::Any>'
        if k == 'enum':
            assert not p['optional'], p
            return self.by_wire[p['type']]['_cxx']
        cxx = PRIM[p['type']][0]
        if p['optional']:
            return 'Kernix::Optional<%s>' % cxx
        return cxx

    def array_type(self, p):
        return self.member_type(p)[len('Kernix::Ref<'):-1]

    def initializer(self, p):
        if p['array']:
            return None
        k = self.kind_of(p['type'])
        if p['optional']:
            return None
        if k in ('long', 'int'):
            return '0'
        if k == 'boolean':
            return 'false'
        if k == 'enum':
            return '%s(0)' % self.by_wire[p['type']]['_cxx']
        return None

    def is_ref(self, p):
        return self.member_type(p).startswith('Kernix::Ref<')

    @staticmethod
    def flags(p, iface=False):
        return (1 if p['array'] else 0) | (2 if p['optional'] else 0) | (4 if iface else 0)

    def base_of(self, t):
        b = t.get('base')
        return self.by_wire.get(b) if b else None

    def all_props(self, t):
        b = self.base_of(t)
        return (self.all_props(b) if b else []) + t['properties']


def cident(s):
    return s.replace('::', '_')


def enum_constants(t):
    short = t['_path'][-1].upper()
    return [('%s_%s' % (short, v.upper()), v) for v in t['values']]


def enum_enumerator(v):
    return v + '_' if v in CXX_KEYWORDS else v


def method_const(m):
    return 'METHOD_' + m['name'].upper()


# ---------------------------------------------------------------- header --

def top_of(cat, t):
    while cat.owner(t) is not None:
        t = cat.owner(t)
    return t


def subtree(cat, t):
    out = [t]
    for n in nested_of(cat, t):
        out += subtree(cat, n)
    return out


def needs(cat, t):
    """Classes whose definition t's definition needs (not merely declares)."""
    d = set()
    b = cat.base_of(t)
    if b:
        d.add(b['wire'])
    names = [p['type'] for p in t['properties']]
    for m in t.get('methods', []):
        names += [p['type'] for p in m['params']]
        if m['result']:
            names.append(m['result']['type'])
    for n in names:
        r = cat.by_wire.get(n)
        if not r:
            continue
        ow = cat.owner(r)
        if r['_kind'] == 'enum' or ow is not None:
            # A nested name (or an enumeration held by value) needs its owner.
            d.add(ow['wire'] if ow is not None else r['wire'])
    return d


def order_by(cat, items, dep_of):
    order, done, visiting = [], set(), set()
    by = {t['wire']: t for t in items}

    def visit(w):
        if w in done:
            return
        if w in visiting:
            raise SystemExit('dependency cycle at ' + w)
        visiting.add(w)
        for x in sorted(dep_of(by[w])):
            if x in by:
                visit(x)
        visiting.discard(w)
        done.add(w)
        order.append(by[w])
    for t in items:
        visit(t['wire'])
    return order


def class_order(cat):
    """Top-level classes in an order where everything a definition needs is defined."""
    tops = [t for t in cat.data + cat.faults + cat.ifaces if cat.owner(t) is None]

    def dep(t):
        d = set()
        for x in subtree(cat, t):
            if x['_kind'] == 'enum':
                continue
            for w_ in needs(cat, x):
                d.add(top_of(cat, cat.by_wire[w_])['wire'])
        d.discard(t['wire'])
        return d
    return order_by(cat, tops, dep)


def nested_of(cat, t):
    return [x for x in cat.by_wire.values() if cat.owner(x) is t]


def gen_header(cat):
    o = []
    w = o.append
    w('// Generated by types/gen/apigen.py from types/catalogue.json. Do not edit.')
    w('#pragma once')
    w('')
    for inc in ('<cstdint>', '<string>', '<vector>', '"platform/kernix/Optional.h"', '"platform/zulat/Array.h"',
                '"platform/zulat/Compare.h"', '"platform/zulat/DateTime.h"', '"platform/zulat/DynamicData.h"', '"platform/zulat/ManagedObject.h"',
                '"platform/zulat/MethodFault.h"', '"platform/zulat/MoRef.h"', '"platform/zulat/Primitive.h"',
                '"platform/zulat/TypeInfoLoader.h"', '"platform/zulat/Stub.h"'):
        w('#include %s' % inc)
    w('')
    w('// Type records, named after the wire names.')
    for t in cat.by_wire.values():
        w('extern const Zulat::TypeInfo %s;' % t['_rec'])
    for t in cat.ifaces:
        w('extern Zulat::ManagedMethod* %s[%d];' % (t['_methodObjects'],
                                                       len(t['methods']) + len(t['properties']) + 1))
    w('')
    w('namespace Tav {')
    w('namespace Replica {')
    w('')
    w('extern int32_t sirexNamespaceId;')
    w('extern Zulat::NamespaceVersions officialVersions;')
    w('extern Zulat::NamespaceVersions internalVersions;')
    w('const void* GetRcVersion();')
    for k in ('AUTHN_EVENT_KEY', 'AUTHN_SUBJECT_KEY', 'AUTHN_OBJECT_KEY', 'AUTHN_PARAM_PREFIX', 'AUTHZ_EVENT_KEY',
              'AUTHZ_SUBJECT_KEY', 'AUTHZ_OBJECT_KEY', 'AUTHZ_PARAM_PREFIX'):
        w('extern const std::string %s;' % k)
    w('')
    w('namespace Detail {')
    w('// The created types, in the loaders\' fixed order.')
    w('extern Zulat::Type* gApiTypes[%d];' % (len(cat.data) + len(cat.denums) + len(cat.ifaces)))
    w('extern Zulat::Type* gFaultTypes[%d];' % (len(cat.faults) + len(cat.fenums)))
    w('} // namespace Detail')
    w('')
    # forward declarations of top-level classes
    for t in cat.data + cat.ifaces:
        if len(t['_path']) == 1:
            w('class %s;' % t['_path'][0])
    w('namespace Fault {')
    for t in cat.faults:
        if len(t['_path']) == 2:
            w('class %s;' % t['_path'][1])
    w('} // namespace Fault')
    w('')
    for t in class_order(cat):
        gen_class(cat, t, w)
    w('namespace Detail {')
    for t in cat.ifaces:
        w('Zulat::ManagedObject* CreateStub_%s(Zulat::MoRef* ref, Zulat::StubAdapter* adapter, Zulat::RequestContext* context);' % t['_ident'])
        w('void Invoke_%s(Zulat::ManagedObject* obj, int32_t index, const std::vector<Kernix::Ref<Zulat::Any>>& args, Kernix::Ref<Zulat::Any>& result);' % t['_ident'])
    w('} // namespace Detail')
    w('} // namespace Replica')
    w('} // namespace Tav')
    w('')
    gen_stub_decls(cat, w)
    w('')
    w('namespace Zulat {')
    api = cat.data + cat.denums[::-1] + cat.ifaces[::-1]
    for i, t in enumerate(api):
        gen_lookup(t, 'gApiTypes', i, w)
    for i, t in enumerate(cat.faults + cat.fenums[::-1]):
        gen_lookup(t, 'gFaultTypes', i, w)
    w('} // namespace Zulat')
    return '\n'.join(o) + '\n'


def gen_lookup(t, arr, i, w):
    fn = {'data': 'GetDoType', 'fault': 'GetDoType', 'enum': 'GetEnumType', 'iface': 'GetMoType'}[t['_kind']]
    rt = {'data': 'DataObjectType', 'fault': 'DataObjectType', 'enum': 'EnumType', 'iface': 'ManagedObjectType'}[
        t['_kind']]
    w('template <> inline %s* %s<%s>() { return static_cast<%s*>(Tav::Replica::Detail::%s[%d]); }' %
      (rt, fn, t['_cxx'], rt, arr, i))


def qual_name(cat, t):
    """The name used where the class is defined (nested classes qualified by their owners)."""
    p = t['_path']
    if p[0] == 'Fault':
        return '::'.join(p[1:])
    return '::'.join(p)


def gen_class(cat, t, w, ind=''):
    kind = t['_kind']
    p = t['_path']
    top = cat.owner(t) is None
    in_fault_ns = top and p[0] == 'Fault'
    if in_fault_ns:
        w('namespace Fault {')
    short = p[-1]
    b = cat.base_of(t)
    if kind == 'iface':
        bases = 'public virtual %s' % (b['_cxx'] if b else 'Zulat::ManagedObject')
    elif b:
        bases = 'public %s' % b['_cxx']
    else:
        bases = 'public ' + {'sirex.DynamicData': 'Zulat::DynamicData', 'sirex.MethodFault': 'Zulat::MethodFault',
                             'sirex.RuntimeFault': 'Zulat::RuntimeFault'}[t['base']]
    w(ind + 'class %s : %s {' % (short, bases))
    w(ind + 'public:')
    i2 = ind + '   '
    nested = nested_of(cat, t)
    for n in nested:
        if n['_kind'] == 'enum':
            w(i2 + 'enum class %s : int32_t {' % n['_path'][-1])
            for v in n['values']:
                w(i2 + '   %s,' % enum_enumerator(v))
            w(i2 + '};')
            for c, v in enum_constants(n):
                w(i2 + 'static const char* const %s;' % c)
    classes = [n for n in nested if n['_kind'] != 'enum']
    for n in classes:
        w(i2 + 'class %s;' % n['_path'][-1])
    def sibling_deps(n):
        d = set()
        for x in subtree(cat, n):
            if x['_kind'] == 'enum':
                continue
            for w_ in needs(cat, x):
                y = cat.by_wire[w_]
                while y is not None and cat.owner(y) is not t:
                    y = cat.owner(y)
                if y is not None and y is not n:
                    d.add(y['wire'])
        return d
    for n in order_by(cat, classes, sibling_deps):
        gen_class(cat, n, w, i2)
    if kind == 'iface':
        for m in t['methods']:
            w(i2 + 'static const char* const %s;' % method_const(m))
        w(i2 + 'Zulat::ManagedObjectType* _GetType() const override;')
        gen_iface_members(cat, t, w, i2)
    else:
        w(i2 + '%s();' % short)
        w(i2 + '%s(const %s& o);' % (short, short))
        w(i2 + '~%s() override;' % short)
        w(i2 + 'Zulat::Type* _GetType() const override;')
        w(i2 + 'Zulat::Any* _Clone() const override;')
        w(i2 + 'bool _IsEqual(const Zulat::Any* other, bool onlySet) const override;')
        if kind == 'data':
            w(i2 + 'void _DiffProperties(const Zulat::Any* other, const std::string& prefix, Zulat::PropertyDiffSet& diffs) const override;')
        w(i2 + 'Zulat::DataObjectType* _GetDataType() const override;')
        if kind == 'fault':
            bexc = (b['_cxx'] if b else {'sirex.MethodFault': 'Zulat::MethodFault',
                                         'sirex.RuntimeFault': 'Zulat::RuntimeFault'}[t['base']]) + '::Exception'
            w(i2 + 'class Exception : public %s {' % bexc)
            w(i2 + 'public:')
            w(i2 + '   explicit Exception(%s* fault) : %s(fault) {}' % (short, bexc))
            w(i2 + '   Exception(const Exception&) = default;')
            w(i2 + '   const char* GetTypeName() const override { return "%s::Exception"; }' % t['_cxx'])
            w(i2 + '   Exception* Clone() const override { return new Exception(*this); }')
            w(i2 + '   [[noreturn]] void Throw() const override;')
            w(i2 + '};')
            w(i2 + '[[noreturn]] void ThrowInternal() override;')
            w(i2 + 'Kernix::Exception* CreateException() override { return new Exception(this); }')
        for pr in t['properties']:
            if pr['array']:
                w(i2 + '%s* Get%s();' % (cat.array_type(pr), pr['name'][0].upper() + pr['name'][1:]))
        for pr in t['properties']:
            assert pr['name'] not in CXX_KEYWORDS, pr['name']
            init = cat.initializer(pr)
            w(i2 + '%s %s%s;' % (cat.member_type(pr), pr['name'], (' = %s' % init) if init else ''))
    w(ind + '};')
    if in_fault_ns:
        w('} // namespace Fault')
    if top:
        w('')


def invoke_fn(t):
    return 'Detail::Invoke_%s' % t['_ident']


def stub_fn(t):
    return 'Detail::CreateStub_%s' % t['_ident']


def param_decl(cat, p):
    k = cat.kind_of(p['type'])
    n = p['name']
    if p['array']:
        return '%s* %s' % (cat.array_type(p), n)
    if k in ('string', 'methodName'):
        return ('const Kernix::Optional<std::string>& %s' if p['optional'] else 'const std::string& %s') % n
    if k == 'boolean':
        return ('const Kernix::Optional<bool>& %s' if p['optional'] else 'bool %s') % n
    if k == 'long':
        return 'long %s' % n
    if k == 'int':
        return 'int32_t %s' % n
    if k == 'data':
        return '%s* %s' % (cat.by_wire[p['type']]['_cxx'], n)
    if k == 'moref':
        return 'Zulat::MoRef* %s' % n
    raise SystemExit('parameter kind not supported: %s' % p)


def param_unbox(cat, p, i):
    k = cat.kind_of(p['type'])
    n = p['name']
    req = 'false' if p['optional'] else 'true'
    if p['array']:
        return 'Zulat::Arg::Object<%s>(args, %d, "%s", %s)' % (cat.array_type(p), i, n, req)
    if k in ('string', 'methodName'):
        return ('Zulat::Arg::OptString(args, %d)' % i) if p['optional'] else 'Zulat::Arg::String(args, %d, "%s")' % (i, n)
    if k == 'boolean':
        return ('Zulat::Arg::OptBool(args, %d)' % i) if p['optional'] else 'Zulat::Arg::Bool(args, %d, "%s")' % (i, n)
    if k == 'long':
        return 'Zulat::Arg::Long(args, %d, "%s")' % (i, n)
    if k == 'int':
        return 'Zulat::Arg::Int(args, %d, "%s")' % (i, n)
    if k == 'data':
        return 'Zulat::Arg::Object<%s>(args, %d, "%s", %s)' % (cat.by_wire[p['type']]['_cxx'], i, n, req)
    if k == 'moref':
        return 'Zulat::Arg::Object<Zulat::MoRef>(args, %d, "%s", %s)' % (i, n, req)
    raise SystemExit(p)


def result_form(cat, r, task):
    """(kind, C++ type, client conversion): kind is void, out or value."""
    if task:
        return ('out', 'Kernix::Ref<Zulat::MoRef>', 'Object')
    if r is None:
        return ('void', 'void', None)
    k = cat.kind_of(r['type'])
    if r['array']:
        return ('out', 'Kernix::Ref<%s>' % cat.array_type(r), 'Array')
    if k == 'data':
        return ('out', 'Kernix::Ref<%s>' % cat.by_wire[r['type']]['_cxx'], 'Object')
    if k == 'fault':
        return ('out', 'Kernix::Ref<Zulat::MethodFault>', 'Object')
    if k == 'moref':
        return ('out', 'Kernix::Ref<Zulat::MoRef>', 'Object')
    prim = {'string': 'std::string', 'methodName': 'std::string', 'int': 'int', 'long': 'long', 'boolean': 'bool',
            'binary': 'Zulat::Binary'}[k]
    if r['optional']:
        return ('value', 'Kernix::Optional<%s>' % prim, 'OptValue<%s>' % prim)
    return ('value', prim, 'Value<%s>' % prim)


def members(cat, t):
    """(index, name, op, params, result, task) of the interface's own members, in index order."""
    out = []
    for i, m in enumerate(t['methods']):
        out.append((i, m['name'], m['op'], m['params'], m['result'], m['task'], False))
    n = len(t['methods'])
    for i, p in enumerate(t['properties']):
        r = dict(type=p['type'], array=p['array'], optional=p['optional'])
        out.append((n + i, p['name'], p['op'], [], r, False, True))
    return out


def signature(cat, params, r, task, extra=None):
    kind, cxx, _ = result_form(cat, r, task)
    ps = [param_decl(cat, p) for p in params]
    if extra is not None:
        ps += extra
    elif kind == 'out':
        ps.append('%s& result' % cxx)
    ret = cxx if kind == 'value' else 'void'
    return ret, ', '.join(ps)


def gen_iface_members(cat, t, w, ind):
    # Getters first, then methods: the interface's slot order.
    ms = members(cat, t)
    for (idx, name, op, params, r, task, isprop) in [m for m in ms if m[6]] + [m for m in ms if not m[6]]:
        ret, ps = signature(cat, params, r, task)
        w(ind + 'virtual %s %s(%s) = 0;' % (ret, op, ps))


ASYNC = ['const Zulat::StubCompletion& done', 'Kernix::Ref<Kernix::System::ScheduledItem>& item']


def gen_stub_decls(cat, w):
    w('namespace Tav {')
    w('namespace Replica {')
    order = cat.ifaces[::-1]  # bases first
    for t in order:
        b = cat.base_of(t)
        short = t['_path'][-1]
        first = (b['_cxx'] + 'Stub') if b else 'Zulat::StubImpl'
        w('class %sStub : public %s, public virtual %s {' % (short, first, short))
        w('public:')
        w('   %sStub(Zulat::MoRef* ref, Zulat::StubAdapter* adapter, Zulat::RequestContext* context);' % short)
        ms = members(cat, t)
        for (idx, name, op, params, r, task, isprop) in [m for m in ms if m[6]] + [m for m in ms if not m[6]]:
            ret, ps = signature(cat, params, r, task)
            w('   %s %s(%s) override;' % (ret, op, ps))
        for (idx, name, op, params, r, task, isprop) in ms:
            _, ps = signature(cat, params, r, task, ASYNC)
            w('   void %s(%s);' % (op, ps))
        w('};')
        w('')
    w('} // namespace Replica')
    w('} // namespace Tav')


def gen_stubs_source(cat):
    o = []
    w = o.append
    w('// Generated by types/gen/apigen.py from types/catalogue.json. Do not edit.')
    w('#include "types/generated/TavReplicaTypes.h"')
    w('#include "platform/zulat/Dispatch.h"')
    w('')
    w('namespace Tav {')
    w('namespace Replica {')
    for t in cat.ifaces:
        cls = t['_cxx']
        short = t['_path'][-1]
        b = cat.base_of(t)
        first = (b['_cxx'] + 'Stub') if b else 'Zulat::StubImpl'
        mo = t['_methodObjects']
        w('%sStub::%sStub(Zulat::MoRef* ref, Zulat::StubAdapter* adapter, Zulat::RequestContext* context) : %s(ref, adapter, context) {}' % (cls, short, first))
        for (idx, name, op, params, r, task, isprop) in members(cat, t):
            kind, cxx, conv = result_form(cat, r, task)
            ret, ps = signature(cat, params, r, task)
            boxes = ['Zulat::Box::Of(%s)' % p['name'] for p in params]
            w('%s %sStub::%s(%s) {' % (ret, cls, op, ps))
            w('   std::vector<Kernix::Ref<Zulat::Any>> args;')
            if boxes:
                w('   args.reserve(%d);' % len(boxes))
                for bx in boxes:
                    w('   args.push_back(%s);' % bx)
            if kind == 'void':
                w('   _Invoke_Task(%s[%d], args);' % (mo, idx))
            else:
                w('   Kernix::Ref<Zulat::Any> r;')
                w('   _Invoke_Task(%s[%d], args, r);' % (mo, idx))
                if kind == 'out':
                    w('   Zulat::Out::%s(r, result);' % conv)
                else:
                    w('   return Zulat::Out::%s(r);' % conv)
            w('}')
            _, aps = signature(cat, params, r, task, ASYNC)
            w('void %sStub::%s(%s) {' % (cls, op, aps))
            w('   std::vector<Kernix::Ref<Zulat::Any>> args;')
            for bx in boxes:
                w('   args.push_back(%s);' % bx)
            w('   _StartInvoke_Task(%s[%d], args, done, item);' % (mo, idx))
            w('}')
        w('namespace Detail {')
        w('Zulat::ManagedObject* CreateStub_%s(Zulat::MoRef* ref, Zulat::StubAdapter* adapter, Zulat::RequestContext* context) {' % t['_ident'])
        w('   return new %sStub(ref, adapter, context);' % short)
        w('}')
        w('void Invoke_%s(Zulat::ManagedObject* obj, int32_t index, const std::vector<Kernix::Ref<Zulat::Any>>& args, Kernix::Ref<Zulat::Any>& result) {' % t['_ident'])
        w('   result = nullptr;')
        w('   if (obj == nullptr) Zulat::ThrowInvalidArgument("_this");')
        w('   auto* self = dynamic_cast<%s*>(obj);' % cls)
        w('   if (self == nullptr) Kernix::ThrowTypeMismatchException(typeid(%s), typeid(*obj));' % cls)
        w('   switch (index) {')
        for (idx, name, op, params, r, task, isprop) in members(cat, t):
            kind, cxx, conv = result_form(cat, r, task)
            w('   case %d: {  // %s' % (idx, name))
            w('      Zulat::Arg::CheckCount(args, %d);' % len(params))
            names = []
            for i, p in enumerate(params):
                w('      const auto& a%d = %s;' % (i, param_unbox(cat, p, i)))
                names.append('a%d' % i)
            if kind == 'void':
                w('      self->%s(%s);' % (op, ', '.join(names)))
            elif kind == 'out':
                w('      %s out;' % cxx)
                w('      self->%s(%s);' % (op, ', '.join(names + ['out'])))
                w('      Zulat::Reply::Set(result, out);')
            else:
                w('      Zulat::Reply::Set(result, self->%s(%s));' % (op, ', '.join(names)))
            w('      return;')
            w('   }')
        w('   default: Zulat::Arg::BadIndex(index);')
        w('   }')
        w('}')
        w('} // namespace Detail')
        w('')
    w('} // namespace Replica')
    w('} // namespace Tav')
    return '\n'.join(o) + '\n'


def gen_recorders(cat):
    """Test support: an implementation of every interface that records each
    call's boxed arguments and answers with a reply the test chooses."""
    o = []
    w = o.append
    w('// Generated by types/gen/apigen.py from types/catalogue.json. Do not edit.')
    w('#pragma once')
    w('#include "types/generated/TavReplicaTypes.h"')
    w('#include "types/test/Recorder.h"')
    w('')
    w('namespace TavTypesTest {')
    for t in cat.ifaces[::-1]:
        short = t['_path'][-1]
        b = cat.base_of(t)
        first = (b['_path'][-1] + 'Recorder') if b else 'Recorder'
        w('class %sRecorder : public %s, public virtual %s {' % (short, first, t['_cxx']))
        w('public:')
        w('   using %s::%s;' % (first, first))
        for (idx, name, op, params, r, task, isprop) in members(cat, t):
            kind, cxx, conv = result_form(cat, r, task)
            ret, ps = signature(cat, params, r, task)
            w('   %s %s(%s) override {' % (ret, op, ps))
            w('      Zulat::ArgVector args;')
            for p in params:
                w('      args.push_back(Zulat::Box::Of(%s));' % p['name'])
            w('      Kernix::Ref<Zulat::Any> r = Record("%s", std::move(args));' % name)
            if kind == 'out':
                w('      Zulat::Out::%s(r, result);' % conv)
            elif kind == 'value':
                w('      return Zulat::Out::%s(r);' % conv)
            else:
                w('      (void)r;')
            w('   }')
        w('};')
        w('')
    w('// A recorder of the interface of type (its most derived class).')
    w('inline Kernix::Ref<Zulat::ManagedObject> MakeRecorder(const Zulat::ManagedObjectType* type, Zulat::MoRef* ref, Recorder::ReplyFn reply) {')
    for t in cat.ifaces:
        short = t['_path'][-1]
        w('   if (type == Zulat::GetMoType<%s>()) return Kernix::Ref<Zulat::ManagedObject>(new %sRecorder(ref, std::move(reply)));' % (t['_cxx'], short))
    w('   return nullptr;')
    w('}')
    w('} // namespace TavTypesTest')
    return '\n'.join(o) + '\n'


# ------------------------------------------------------------ data source --

def prop_entry(cat, p, iface=False):
    return '{&%s, %d, "%s", nullptr, "%s"}' % (cat.record(p['type']), cat.flags(p, iface), p['name'],
                                               fullver(p['since']))


ZERO_PROP = '{nullptr, 0, nullptr, nullptr, nullptr}'


def gen_records(cat, types, w):
    for t in types:
        kind = {'data': 'Zulat::KIND_DATA', 'fault': 'Zulat::KIND_FAULT', 'iface': 'Zulat::KIND_MANAGED',
                'enum': 'Zulat::KIND_ENUM'}[t['_kind']]
        w('const Zulat::TypeInfo %s = {%s, "%s", "%s", "%s"};' % (t['_rec'], kind, t['wire'], t['wsdl'],
                                                                 fullver(t['since'])))


def gen_enum(cat, t, w):
    owner = cat.owner(t)
    for c, v in enum_constants(t):
        w('const char* const %s::%s = "%s";' % (owner['_cxx'], c, v))
    w('namespace {')
    w('const char* const k%sValues[] = {%s, nullptr};' % (t['_ident'], ', '.join(
        '%s::%s' % (owner['_cxx'], c) for c, _ in enum_constants(t))))
    w('const Zulat::EnumTypeInfo k%sInfo = {&%s, k%sValues};' % (t['_ident'], t['_rec'], t['_ident']))
    w('} // namespace')


def gen_data_class(cat, t, w):
    cls = t['_cxx']
    short = t['_path'][-1]
    ident = t['_ident']
    props = t['properties']
    kind = t['_kind']
    b = cat.base_of(t)
    base_cxx = b['_cxx'] if b else {'sirex.DynamicData': 'Zulat::DynamicData', 'sirex.MethodFault': 'Zulat::MethodFault',
                                    'sirex.RuntimeFault': 'Zulat::RuntimeFault'}[t['base']]
    # constructors and the rest of the class shape
    w('%s::%s() = default;' % (cls, short))
    inits = ['%s(o)' % base_cxx]
    for p in props:
        if cat.is_ref(p):
            inits.append('%s(Zulat::Member::CloneRef(o.%s))' % (p['name'], p['name']))
        else:
            inits.append('%s(o.%s)' % (p['name'], p['name']))
    w('%s::%s(const %s& o) : %s {}' % (cls, short, short, ', '.join(inits)))
    w('%s::~%s() = default;' % (cls, short))
    w('Zulat::Type* %s::_GetType() const { return Zulat::GetDoType<%s>(); }' % (cls, cls))
    w('Zulat::DataObjectType* %s::_GetDataType() const { return Zulat::GetDoType<%s>(); }' % (cls, cls))
    w('Zulat::Any* %s::_Clone() const { return new %s(*this); }' % (cls, short))
    # equality
    w('bool %s::_IsEqual(const Zulat::Any* other, bool onlySet) const {' % cls)
    w('   // A member of a base type may hold another subclass on the other side.')
    w('   if (other == nullptr || typeid(*other) != typeid(*this)) return false;')
    w('   if (!%s::_IsEqual(other, onlySet)) return false;' % base_cxx)
    if props:
        w('   auto* o = static_cast<const %s*>(other);' % short)
        w('   (void)onlySet;')
        w('   return %s;' % ' &&\n          '.join(
            'Zulat::Member::Equal(%s, o->%s, %d, onlySet)' % (p['name'], p['name'], cat.flags(p)) for p in props))
    else:
        w('   return true;')
    w('}')
    if kind == 'data':
        w('void %s::_DiffProperties(const Zulat::Any* other, const std::string& prefix, Zulat::PropertyDiffSet& diffs) const {' % cls)
        w('   if (other == nullptr || typeid(*other) != typeid(*this)) {')
        w('      diffs.Append(prefix);')
        w('      return;')
        w('   }')
        if b:
            w('   %s::_DiffProperties(other, prefix, diffs);' % base_cxx)
        if props:
            w('   auto* o = static_cast<const %s*>(other);' % short)
            for p in props:
                w('   Zulat::Member::Diff(%s, o->%s, prefix, ".%s", %d, diffs);' % (p['name'], p['name'], p['name'],
                                                                                   cat.flags(p)))
        else:
            w('   (void)diffs;')
        w('}')
    else:
        w('void %s::ThrowInternal() { throw Exception(this); }' % cls)
        w('void %s::Exception::Throw() const { throw Exception(*this); }' % cls)
    for p in props:
        if p['array']:
            w('%s* %s::Get%s() { return Zulat::Member::LazyArray(%s); }' % (
                cat.array_type(p), cls, p['name'][0].upper() + p['name'][1:], p['name']))
    # descriptor functions
    w('namespace {')
    if props:
        def switch(sig, body, ret=False, const=False, default=None):
            w(sig + ' {')
            w('   auto* o = static_cast<%s%s*>(obj);' % ('const ' if const else '', cls))
            w('   (void)o;')
            # A single member is selected without the index, except where an
            # index past the end has its own answer.
            if len(props) == 1 and default is None:
                w('   (void)index;')
                w('   ' + body(props[0], 0))
                if default is not None and not ret:
                    pass
            else:
                w('   switch (index) {')
                for i, p in enumerate(props):
                    b_ = body(p, i)
                    w('   case %d: %s%s' % (i, b_, '' if ret else ' break;'))
                if default is not None:
                    w('   default: %s' % default)
                else:
                    w('   default: break;')
                w('   }')
                if ret and default is None:
                    w('   return {};')
            w('}')

        def getb(p, i):
            if p['array']:
                return 'Zulat::Member::GetArray(o->Get%s(), out);' % (p['name'][0].upper() + p['name'][1:])
            return 'Zulat::Member::Get(o->%s, out);' % p['name']
        switch('void Get_%s(Zulat::DynamicData* obj, int32_t index, void* out)' % ident, getb)
        switch('const void* Ptr_%s(const Zulat::DynamicData* obj, int32_t index)' % ident,
               lambda p, i: 'return Zulat::Member::Ptr(o->%s);' % p['name'], ret=True, const=True,
               default='return nullptr;')
        switch('void Set_%s(Zulat::DynamicData* obj, int32_t index, const void* in)' % ident,
               lambda p, i: 'Zulat::Member::Set(o->%s, in);' % p['name'])
        switch('void Swap_%s(Zulat::DynamicData* obj, int32_t index, void* other)' % ident,
               lambda p, i: 'Zulat::Member::Swap(o->%s, other);' % p['name'])
        switch('bool IsSet_%s(const Zulat::DynamicData* obj, int32_t index)' % ident,
               lambda p, i: 'return Zulat::Member::IsSet(o->%s);' % p['name'], ret=True, const=True,
               default='return true;')
        if len(props) == 1:
            pass
        opt = [(i, p) for i, p in enumerate(props) if p['optional']]
        if opt:
            w('void Unset_%s(Zulat::DynamicData* obj, int32_t index) {' % ident)
            w('   auto* o = static_cast<%s*>(obj);' % cls)
            w('   switch (index) {')
            for i, p in opt:
                w('   case %d: Zulat::Member::Unset(o->%s); break;' % (i, p['name']))
            w('   default: break;')
            w('   }')
            w('}')
    else:
        w('bool IsSet_%s(const Zulat::DynamicData*, int32_t) { return true; }' % ident)
    w('Zulat::DynamicData* Create_%s() { return new %s(); }' % (ident, cls))
    w('Zulat::DataArrayBase* CreateArray_%s() { return new Zulat::DataArray<%s>(); }' % (ident, cls))
    w('const Zulat::PropertyInfo kProps_%s[] = {%s};' % (ident, ', '.join(
        [prop_entry(cat, p) for p in props] + [ZERO_PROP])))
    w('} // namespace')
    fns = ['Get_%s' % ident, 'Ptr_%s' % ident, 'Set_%s' % ident, 'Swap_%s' % ident] if props else ['nullptr'] * 4
    unset = 'Unset_%s' % ident if any(p['optional'] for p in props) else 'nullptr'
    w('const Zulat::DataTypeInfo kDesc_%s = {&%s, &%s, kProps_%s, %s, IsSet_%s, %s, Create_%s, CreateArray_%s, nullptr};' % (
        ident, t['_rec'], cat.record(t['base']), ident, ', '.join(fns), ident, unset, ident, ident))
    w('')


def gen_iface(cat, t, w):
    ident = t['_ident']
    cls = t['_cxx']
    for m in t['methods']:
        w('const char* const %s::%s = "%s.%s";' % (cls, method_const(m), t['wire'], m['name']))
    w('Zulat::ManagedObjectType* %s::_GetType() const { return Zulat::GetMoType<%s>(); }' % (cls, cls))
    w('namespace {')
    w('const Zulat::PropertyInfo kProps_%s[] = {%s};' % (ident, ', '.join(
        [prop_entry(cat, p, True) for p in t['properties']] + [ZERO_PROP])))
    for i, m in enumerate(t['methods']):
        w('const Zulat::PropertyInfo kParams_%s_%d[] = {%s};' % (ident, i, ', '.join(
            [prop_entry(cat, p) for p in m['params']] + [ZERO_PROP])))
        w('const Zulat::TypeInfo* const kFaults_%s_%d[] = {%s};' % (ident, i, ', '.join(
            ['&' + cat.record(f) for f in m['faults']] + ['nullptr'])))
    ms = []
    for i, m in enumerate(t['methods']):
        r = m['result']
        if r:
            rtype = '&' + cat.record(r['type'])
            rt = cat.by_wire.get(r['type'])
            rver = fullver(rt['since']) if rt else BASE_VERSION
            rflags = cat.flags(r)
        else:
            rtype, rver, rflags = 'nullptr', BASE_VERSION, 0
        ms.append('{"%s", "%s", nullptr, nullptr, {%s, %d, "result", nullptr, "%s"}, kParams_%s_%d, kFaults_%s_%d, "%s", nullptr, 0, %d, %d}' % (
            m['name'], m['wsdl'], rtype, rflags, rver, ident, i, ident, i, fullver(m['since']), 1 if m['task'] else 0,
            1 if m.get('log') else 0))
    ms.append('{nullptr, nullptr, nullptr, nullptr, %s, nullptr, nullptr, nullptr, nullptr, 0, 0, 0}' % ZERO_PROP)
    w('const Zulat::MethodInfo kMethods_%s[] = {\n   %s};' % (ident, ',\n   '.join(ms)))
    # property-name look-up: inherited first, dispatch on the length
    names = [p['name'] for p in cat.all_props(t)]
    w('int32_t FindProperty_%s(const char* name, size_t length) {' % ident)
    bylen = {}
    for i, nm in enumerate(names):
        bylen.setdefault(len(nm), []).append((i, nm))
    if bylen:
        w('   switch (length) {')
        for L in sorted(bylen):
            w('   case %d:' % L)
            for i, nm in bylen[L]:
                w('      if (memcmp(name, "%s", %d) == 0) return %d;' % (nm, L, i))
            w('      break;')
        w('   default: break;')
        w('   }')
    else:
        w('   (void)name;')
        w('   (void)length;')
    w('   return -1;')
    w('}')
    w('} // namespace')
    w('')


def gen_source(cat, which):
    o = []
    w = o.append
    w('// Generated by types/gen/apigen.py from types/catalogue.json. Do not edit.')
    w('#include <cstring>')
    w('#include <typeinfo>')
    w('#include "types/generated/TavReplicaTypes.h"')
    w('#include "platform/zulat/EnumFuncs.h"')
    w('#include "platform/zulat/MemberAccess.h"')
    w('')
    if which == 'api':
        gen_records(cat, cat.data + cat.denums + cat.ifaces, w)
        for t in cat.ifaces:
            w('Zulat::ManagedMethod* %s[%d];' % (t['_methodObjects'], len(t['methods']) + len(t['properties']) + 1))
        w('')
        w('namespace Tav {')
        w('namespace Replica {')
        for t in cat.denums:
            gen_enum(cat, t, w)
        for t in cat.data:
            gen_data_class(cat, t, w)
        for t in cat.ifaces:
            gen_iface(cat, t, w)
        gen_versions(cat, w)
        w('namespace Detail {')
        api = len(cat.data) + len(cat.denums) + len(cat.ifaces)
        w('Zulat::Type* gApiTypes[%d];' % api)
        w('} // namespace Detail')
        w('namespace {')
        w('Zulat::Type** CreateApiTypes(int32_t& count) {')
        w('   int32_t n = 0;')
        for t in cat.data:
            w('   Detail::gApiTypes[n++] = Zulat::CreateDataObjectType(&kDesc_%s);' % t['_ident'])
        for t in cat.denums[::-1]:
            w('   Detail::gApiTypes[n++] = new Zulat::EnumType(&k%sInfo, Zulat::GetEnumFuncs<%s>());' % (t['_ident'], t['_cxx']))
        for t in cat.ifaces[::-1]:
            i = t['_ident']
            w('   {')
            w('      static const Zulat::ManagedTypeInfo desc = {&%s, &%s, kProps_%s, kMethods_%s, FindProperty_%s, %s, %s, %s};' % (
                t['_rec'], cat.record(t['base']), i, i, i, invoke_fn(t), stub_fn(t), t['_methodObjects']))
            w('      Detail::gApiTypes[n++] = Zulat::CreateManagedObjectType(&desc);')
            w('   }')
        w('   count = n;')
        w('   return Detail::gApiTypes;')
        w('}')
        w('// Set before the loader runs; the runtime assigns the id.')
        w('const int32_t kNamespaceIdReset = (sirexNamespaceId = -1);')
        w('Zulat::TypeInfoLoader gApiLoader(&kVersions, CreateApiTypes);')
        w('} // namespace')
        w('} // namespace Replica')
        w('} // namespace Tav')
    else:
        gen_records(cat, cat.faults + cat.fenums, w)
        w('')
        w('namespace Tav {')
        w('namespace Replica {')
        w('extern const Zulat::SirexVersions kVersionsForFaults;')
        for t in cat.fenums:
            gen_enum(cat, t, w)
        for t in cat.faults:
            gen_data_class(cat, t, w)
        w('namespace Detail {')
        w('Zulat::Type* gFaultTypes[%d];' % (len(cat.faults) + len(cat.fenums)))
        w('} // namespace Detail')
        w('namespace {')
        w('Zulat::Type** CreateFaultTypes(int32_t& count) {')
        w('   int32_t n = 0;')
        for t in cat.faults:
            w('   Detail::gFaultTypes[n++] = Zulat::CreateDataObjectType(&kDesc_%s);' % t['_ident'])
        for t in cat.fenums[::-1]:
            w('   Detail::gFaultTypes[n++] = new Zulat::EnumType(&k%sInfo, Zulat::GetEnumFuncs<%s>());' % (t['_ident'], t['_cxx']))
        w('   count = n;')
        w('   return Detail::gFaultTypes;')
        w('}')
        w('Zulat::TypeInfoLoader gFaultLoader(&kVersionsForFaults, CreateFaultTypes);')
        w('} // namespace')
        w('} // namespace Replica')
        w('} // namespace Tav')
    return '\n'.join(o) + '\n'


def gen_versions(cat, w):
    rows = [(VERSION_PREFIX + v, 'Zulat::VERSION_INTERNAL', None) for v in INTERNAL]
    rows.append((VERSION_PREFIX + 'unstable', 'Zulat::VERSION_UNSTABLE', None))
    rows.append((VERSION_PREFIX + 'disabled', 'Zulat::VERSION_DISABLED', None))
    rows += [(VERSION_PREFIX + v, 'Zulat::VERSION_RELEASED', i) for v, i in RELEASED]
    w('namespace {')
    w('const Zulat::VersionInfo kVersionRows[] = {')
    for n, k, i in rows:
        w('   {"%s", %s, %s},' % (n, k, ('"%s"' % i) if i else 'nullptr'))
    w('};')
    ext = []
    released_up = ['version%d' % i for i in range(5, 13)]
    ext.append(('version5', 'sirex.query.version.version4'))
    for a, b in zip(released_up[1:], released_up[:-1]):
        ext.append((a, b))
        ext.append((a, 'sirex.query.version.version4'))
    ext.append(('v8_0_2_0', 'version12'))
    ext.append(('v9_0_0_0', 'v8_0_2_0'))
    for v in INTERNAL:
        ext.append((v, 'v9_0_0_0'))
    ext.append(('unstable', 'v9_0_0_0'))
    for v in INTERNAL:
        ext.append(('unstable', v))
    ext.append(('disabled', 'unstable'))
    w('const Zulat::VersionExtension kVersionExtensions[] = {')
    for a, b in ext:
        w('   {"%s", "%s"},' % (fullver(a), fullver(b)))
    w('};')
    w('const void* gRcVersion = nullptr;')
    w('} // namespace')
    w('int32_t sirexNamespaceId = -1;')
    w('Zulat::NamespaceVersions officialVersions;')
    w('Zulat::NamespaceVersions internalVersions;')
    w('const void* GetRcVersion() { return gRcVersion; }')
    for k in ('AUTHN_EVENT_KEY', 'AUTHN_SUBJECT_KEY', 'AUTHN_OBJECT_KEY', 'AUTHN_PARAM_PREFIX', 'AUTHZ_EVENT_KEY',
              'AUTHZ_SUBJECT_KEY', 'AUTHZ_OBJECT_KEY', 'AUTHZ_PARAM_PREFIX'):
        w('const std::string %s = "%s";' % (k, k))
    assert len(rows) == 84 and len(ext) == 163, (len(rows), len(ext))
    counts = ', '.join(str(c) for c in (len(rows), 11, len(ext)) + COUNTS_TAIL)
    body = ('{"tav.replica", "tavd", "tav.replica.Task", kVersionRows, kVersionExtensions, %%s, '
            '&officialVersions, &internalVersions, &gRcVersion, {%s}}' % counts)
    w('namespace {')
    w('const Zulat::SirexVersions kVersions = %s;' % (body % '&sirexNamespaceId'))
    w('} // namespace')
    w('// The fault loader shares the list but leaves the namespace id alone.')
    w('extern const Zulat::SirexVersions kVersionsForFaults = %s;' % (body % 'nullptr'))


def check(cat):
    data, faults, ifaces = cat.data, cat.faults, cat.ifaces
    props = sum(len(t['properties']) for t in data + faults + ifaces)
    methods = [m for t in ifaces for m in t['methods']]
    wsdl_rule = sum(1 for t in cat.by_wire.values() if t['wsdl'] == 'Tav' + ''.join(cat.path(t['wire'])[
        (1 if cat.path(t['wire'])[0] == 'Fault' else 0):]))
    print('types=%d enum=%d data=%d fault=%d iface=%d props=%d methods=%d tasks=%d ifaceprops=%d arrays=%d wsdl_rule=%d' % (
        len(cat.by_wire), len(cat.denums) + len(cat.fenums), len(data), len(faults), len(ifaces), props, len(methods),
        sum(1 for m in methods if m['task']), sum(len(t['properties']) for t in ifaces),
        sum(1 for t in data for p in t['properties'] if p['array']), wsdl_rule))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--catalogue', required=True)
    ap.add_argument('--out')
    ap.add_argument('--check', action='store_true')
    a = ap.parse_args()
    cat = Cat(json.load(open(a.catalogue)))
    if a.check:
        check(cat)
        return
    os.makedirs(a.out, exist_ok=True)
    files = {'TavReplicaTypes.h': gen_header(cat), 'TavReplicaTypes.cpp': gen_source(cat, 'api'),
             'TavReplicaFaults.cpp': gen_source(cat, 'faults'), 'TavReplicaStubs.cpp': gen_stubs_source(cat),
             'TavReplicaRecorders.h': gen_recorders(cat)}
    for n, text in files.items():
        p = os.path.join(a.out, n)
        # Unchanged files keep their time stamps, so nothing rebuilds needlessly.
        if os.path.exists(p) and open(p).read() == text:
            continue
        with open(p, 'w') as f:
            f.write(text)


if __name__ == '__main__':
    main()
