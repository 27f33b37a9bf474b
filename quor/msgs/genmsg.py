#!/usr/bin/env python3
"""Generates one C++ header per message and service definition.

Usage: genmsg.py <definitions root> <output dir> [--list <file>]

The root holds <package>/msg/<Type>.msg and <package>/srv/<Type>.srv. Each
type becomes <output>/<package>/<Type>.h with class quor::<package>::<Type>
(services: <Type>Request, <Type>Response and the service class <Type>).
--list writes the names of the headers it would produce, one per line, and
generates nothing (CMake uses it to know the outputs).
"""
import hashlib
import os
import re
import sys

BUILTIN = {
    # name: (C++ type, encoded size, JSON put/get kind)
    'bool': ('bool', 1),
    'int8': ('int8_t', 1),
    'byte': ('int8_t', 1),
    'char': ('uint8_t', 1),
    'uint8': ('uint8_t', 1),
    'int16': ('int16_t', 2),
    'uint16': ('uint16_t', 2),
    'int32': ('int32_t', 4),
    'uint32': ('uint32_t', 4),
    'int64': ('int64_t', 8),
    'uint64': ('uint64_t', 8),
    'float32': ('float', 4),
    'float64': ('double', 8),
    'time': ('quor::Time', 8),
    'duration': ('quor::Duration', 8),
    'string': ('std::string', None),
}
NUMERIC = {k for k, v in BUILTIN.items() if v[1] is not None and k not in ('time', 'duration')}
SEPARATOR = '=' * 80


class DefinitionError(Exception):
    pass


class Field:
    def __init__(self, base, name, array, length):
        self.base = base          # builtin name or 'pkg/Type'
        self.name = name
        self.array = array        # False, or True for T[] / T[N]
        self.length = length      # None for T[], N for T[N]

    @property
    def is_msg(self):
        return self.base not in BUILTIN

    @property
    def type_text(self):
        if not self.array:
            return self.base
        return '%s[%s]' % (self.base, '' if self.length is None else self.length)


class Constant:
    def __init__(self, type_, name, value, raw):
        self.type = type_
        self.name = name
        self.value = value
        self.raw = raw


class Definition:
    """One message definition or one half of a service."""

    def __init__(self, package, name, lines, source, type_string=None, is_half=False):
        self.package = package
        self.name = name                      # class name
        self.type_string = type_string or '%s/%s' % (package, name)
        self.is_half = is_half
        self.source = source
        self.items = []                       # Field and Constant in order
        for raw in lines:
            self._parse_line(raw)

    @property
    def fields(self):
        return [i for i in self.items if isinstance(i, Field)]

    @property
    def constants(self):
        return [i for i in self.items if isinstance(i, Constant)]

    def _parse_line(self, raw):
        line = raw.split('#', 1)[0].rstrip() if '#' in raw else raw.rstrip()
        if not line.strip():
            return
        line = line.strip()
        m = re.match(r'^(\S+)\s+([A-Za-z_]\w*)\s*=\s*(.*)$', line)
        if m:
            type_, name, value = m.groups()
            if type_ not in NUMERIC:
                raise DefinitionError('%s: constant of non-numeric type: %s' % (self.source, line))
            self.items.append(Constant(type_, name, value.strip(), line))
            return
        m = re.match(r'^(\S+)\s+([A-Za-z_]\w*)$', line)
        if not m:
            raise DefinitionError('%s: cannot read line: %s' % (self.source, line))
        type_, name = m.groups()
        array, length = False, None
        am = re.match(r'^(.+)\[(\d*)\]$', type_)
        if am:
            type_ = am.group(1)
            array = True
            length = int(am.group(2)) if am.group(2) else None
        if type_ not in BUILTIN:
            if '/' not in type_:
                type_ = '%s/%s' % (self.package, type_)
        self.items.append(Field(type_, name, array, length))

    def own_lines(self):
        out = []
        for item in self.items:
            if isinstance(item, Constant):
                out.append(item.raw)
            else:
                out.append('%s %s' % (item.type_text, item.name))
        return out


class Registry:
    def __init__(self):
        self.messages = {}    # 'pkg/Type' -> Definition
        self.services = []    # (package, name, request Definition, response Definition, source)
        self._md5 = {}

    def load(self, root):
        for package in sorted(os.listdir(root)):
            pdir = os.path.join(root, package)
            if not os.path.isdir(pdir):
                continue
            mdir = os.path.join(pdir, 'msg')
            if os.path.isdir(mdir):
                for fn in sorted(os.listdir(mdir)):
                    if fn.endswith('.msg'):
                        path = os.path.join(mdir, fn)
                        with open(path, encoding='utf-8') as f:
                            lines = f.read().splitlines()
                        defn = Definition(package, fn[:-4], lines, path)
                        self.messages[defn.type_string] = defn
            sdir = os.path.join(pdir, 'srv')
            if os.path.isdir(sdir):
                for fn in sorted(os.listdir(sdir)):
                    if fn.endswith('.srv'):
                        path = os.path.join(sdir, fn)
                        with open(path, encoding='utf-8') as f:
                            lines = f.read().splitlines()
                        seps = [i for i, l in enumerate(lines) if l.strip() == '---']
                        if len(seps) != 1:
                            raise DefinitionError('%s: needs exactly one --- line' % path)
                        name = fn[:-4]
                        ts = '%s/%s' % (package, name)
                        req = Definition(package, name + 'Request', lines[:seps[0]], path, ts, True)
                        res = Definition(package, name + 'Response', lines[seps[0] + 1:], path, ts, True)
                        self.services.append((package, name, req, res, path))

    def all_definitions(self):
        defns = list(self.messages.values())
        for s in self.services:
            defns += [s[2], s[3]]
        return defns

    def check(self):
        for defn in self.all_definitions():
            for f in defn.fields:
                if f.is_msg and f.base not in self.messages:
                    raise DefinitionError('%s: unknown type %s' % (defn.source, f.base))
        # cycles
        state = {}

        def visit(t, path):
            if state.get(t) == 1:
                raise DefinitionError('recursive message: %s' % ' -> '.join(path + [t]))
            if state.get(t) == 2:
                return
            state[t] = 1
            for f in self.messages[t].fields:
                if f.is_msg:
                    visit(f.base, path + [t])
            state[t] = 2
        for t in self.messages:
            visit(t, [])

    # ---- identity --------------------------------------------------------
    def md5_text(self, defn):
        lines = []
        for c in defn.constants:
            lines.append('%s %s=%s' % (c.type, c.name, c.value))
        for f in defn.fields:
            if f.is_msg:
                lines.append('%s %s' % (self.md5(self.messages[f.base]), f.name))
            else:
                lines.append('%s %s' % (f.type_text, f.name))
        return '\n'.join(lines)

    def md5(self, defn):
        key = id(defn)
        if key not in self._md5:
            self._md5[key] = hashlib.md5(self.md5_text(defn).encode()).hexdigest()
        return self._md5[key]

    def service_md5(self, req, res):
        return hashlib.md5((self.md5_text(req) + self.md5_text(res)).encode()).hexdigest()

    def used_types(self, defn):
        """Every message type used, breadth-first in order of first use."""
        order, queue = [], [f.base for f in defn.fields if f.is_msg]
        while queue:
            t = queue.pop(0)
            if t in order:
                continue
            order.append(t)
            queue += [f.base for f in self.messages[t].fields if f.is_msg]
        return order

    def definition(self, defn):
        text = ''.join(l + '\n' for l in defn.own_lines())
        for t in self.used_types(defn):
            text += SEPARATOR + '\n' + 'MSG: ' + t + '\n'
            text += ''.join(l + '\n' for l in self.messages[t].own_lines())
        return text

    def min_size(self, defn):
        n = 4 if defn.is_half else 0
        for f in defn.fields:
            n += self.field_min_size(f)
        return n

    def elem_min_size(self, base):
        if base in BUILTIN:
            return BUILTIN[base][1] or 4
        return self.min_size(self.messages[base])

    def field_min_size(self, f):
        if f.array and f.length is None:
            return 4
        if f.array:
            return f.length * self.elem_min_size(f.base)
        return self.elem_min_size(f.base)

    def fixed_size(self, defn_or_base):
        """Encoded size when it never varies, else None."""
        if isinstance(defn_or_base, str):
            if defn_or_base in BUILTIN:
                return BUILTIN[defn_or_base][1]
            defn_or_base = self.messages[defn_or_base]
        n = 4 if defn_or_base.is_half else 0
        for f in defn_or_base.fields:
            if f.array and f.length is None:
                return None
            s = self.fixed_size(f.base)
            if s is None:
                return None
            n += s * (f.length if f.array else 1)
        return n


# ---- C++ emission -----------------------------------------------------------

def cxx_class(base):
    pkg, name = base.split('/')
    return 'quor::%s::%s' % (pkg, name)


def cxx_type(f):
    if f.is_msg:
        elem = cxx_class(f.base)
    elif f.base == 'bool' and f.array:
        elem = 'uint8_t'  # std::vector<bool> has no contiguous bytes
    else:
        elem = BUILTIN[f.base][0]
    return 'std::vector<%s>' % elem if f.array else elem


def cxx_string(s):
    out = []
    for ch in s:
        if ch == '\\':
            out.append('\\\\')
        elif ch == '"':
            out.append('\\"')
        elif ch == '\n':
            out.append('\\n')
        elif ord(ch) < 0x20 or ord(ch) > 0x7e:
            out.append('\\x%02x""' % ord(ch))
        else:
            out.append(ch)
    return '"' + ''.join(out) + '"'


def cxx_string_lines(s, indent):
    """A long literal split after each line feed."""
    if not s:
        return '""'
    parts = s.splitlines(keepends=True)
    return ('\n' + indent).join(cxx_string(p) for p in parts)


def constant_value(c):
    v = c.value
    if c.type in ('float32', 'float64'):
        return v
    if c.type == 'bool':
        return 'true' if v.lower() in ('1', 'true') else 'false'
    if not re.match(r'^-?\d+$', v):
        raise DefinitionError('bad integer constant %s=%s' % (c.name, v))
    if c.type in ('uint64',):
        return v + 'ULL'
    if c.type in ('int64',):
        return v + 'LL'
    if c.type in ('uint32',):
        return v + 'u'
    return v


def builtin_line(f, scalar, variable, fixed):
    """The statement for a field of a built-in type in its scalar, variable
    array or fixed array form (%(n)s: field name, %(len)d: fixed length)."""
    if not f.array:
        return scalar % {'n': f.name}
    if f.length is None:
        return variable % {'n': f.name}
    return fixed % {'n': f.name, 'len': f.length}


class Emitter:
    def __init__(self, reg):
        self.reg = reg

    def includes_for(self, defns):
        deps = []
        for defn in defns:
            for f in defn.fields:
                if f.is_msg and f.base not in deps:
                    deps.append(f.base)
        return ['#include <%s.h>' % d for d in deps]

    def class_body(self, defn, md5, md5_comment):
        reg = self.reg
        c = defn.name
        fields = defn.fields
        L = []
        # Not final: library code derives from message classes (the diagnostic
        # updater's DiagnosticStatusWrapper derives from DiagnosticStatus).
        L.append('class %s : public quor::Msg {' % c)
        L.append(' public:')
        for k in defn.constants:
            L.append('  static constexpr %s %s = %s;' % (BUILTIN[k.type][0], k.name, constant_value(k)))
        if defn.is_half:
            L.append('  uint32_t id = 0;  // call id; encoded first, not part of the definition')
        for f in fields:
            init = ''
            if f.array and f.length is not None:
                init = ' = %s(%d)' % (cxx_type(f), f.length)
            elif not f.array and not f.is_msg and f.base not in ('string', 'time', 'duration'):
                init = ' = 0' if f.base != 'bool' else ' = false'
            L.append('  %s %s%s;' % (cxx_type(f), f.name, init))
        L.append('')

        # serialize / deserialize
        L.append('  int serialize(uint8_t* buffer, int size) const override {')
        L.append('    const uint32_t length = %s::serializedLength();' % c)
        L.append('    quor::msgs::checkOutput(size, length);')
        L.append('    uint8_t* p = buffer;')
        L.append('    encodeTo(p);')
        L.append('    return static_cast<int>(length);')
        L.append('  }')
        L.append('  int deserialize(uint8_t* buffer, int size) override {')
        L.append('    quor::msgs::Decoder in(buffer, size);')
        L.append('    decodeFrom(in);')
        L.append('    return in.consumed();')
        L.append('  }')

        # serializedLength
        const = 4 if defn.is_half else 0
        dyn = []
        for f in fields:
            fs = reg.fixed_size(f.base)
            if not f.array:
                if fs is not None:
                    const += fs
                elif f.base == 'string':
                    const += 4
                    dyn.append('%s.size()' % f.name)
                else:
                    dyn.append('%s.%s::serializedLength()' % (f.name, cxx_class(f.base)))
            elif f.length is None:
                const += 4
                if fs is not None:
                    dyn.append('%s.size() * %d' % (f.name, fs))
                elif f.base == 'string':
                    dyn.append('quor::msgs::stringsLength(%s)' % f.name)
                else:
                    dyn.append('lengthOf_(%s)' % f.name)
            else:
                if fs is not None:
                    const += fs * f.length
                elif f.base == 'string':
                    dyn.append('fixedStringsLength_(%s, %d)' % (f.name, f.length))
                else:
                    dyn.append('fixedLengthOf_(%s, %d)' % (f.name, f.length))
        expr = ' + '.join([str(const)] + ['static_cast<uint32_t>(%s)' % d for d in dyn])
        L.append('  uint32_t serializedLength() const override { return %s; }' % expr)

        # identity
        L.append('  std::string getType() const override { return %s; }' % cxx_string(defn.type_string))
        L.append('  std::string getMD5() const override { return %s; }%s' % (cxx_string(md5), md5_comment))
        definition = reg.definition(defn)
        L.append('  std::string getDefinition() const override {')
        L.append('    return %s;' % cxx_string_lines(definition, '           '))
        L.append('  }')
        L.append('  std::string echo() const override {')
        L.append('    std::string out;')
        L.append('    echoTo(out);')
        L.append('    return out;')
        L.append('  }')
        if any(f.name == 'header' and f.base == 'std_msgs/Header' and not f.array for f in fields):
            L.append('  const quor::std_msgs::Header* getHeader() const override { return &header; }')
        L.append('  void parse(quor::Msg* target, const std::string& json) override {')
        L.append('    try {')
        L.append('      quor::json::text::Document doc(json);')
        if fields:
            L.append('      const quor::json::text::Value o = doc.root();')
            L.append('      %s& t = *static_cast<%s*>(target);' % (c, c))
        for f in fields:
            key = cxx_string(f.name)
            if not f.is_msg:
                L.append(builtin_line(f, '      quor::json::text::get(o[%s], t.%%(n)s);' % key,
                                      '      quor::json::text::getArray(o[%s], t.%%(n)s);' % key,
                                      '      quor::json::text::getFixed(o[%s], t.%%(n)s, %%(len)d);' % key))
            elif not f.array:
                L.append('      t.%s.parse(&t.%s, o[%s].text());' % (f.name, f.name, key))
            else:
                L.append('      {')
                L.append('        const quor::json::text::Value a = o[%s];' % key)
                if f.length is None:
                    L.append('        t.%s.resize(a.size());' % f.name)
                    L.append('        for (size_t i = 0; i < t.%s.size(); ++i)' % f.name)
                else:
                    L.append('        if (t.%s.size() != %d) t.%s.resize(%d);' % (f.name, f.length, f.name, f.length))
                    L.append('        for (size_t i = 0; i < %d && i < a.size(); ++i)' % f.length)
                L.append('          t.%s[i].parse(&t.%s[i], a.at(i).text());' % (f.name, f.name))
                L.append('      }')
        L.append('    } catch (const std::exception& e) {')
        L.append('      quor::json::text::reportError(e);')
        L.append('    }')
        L.append('  }')
        L.append('')

        # non-virtual parts used by enclosing messages
        L.append('  // Unchecked writer: the caller has made room for serializedLength() bytes.')
        L.append('  void encodeTo(uint8_t*& p) const {')
        if defn.is_half:
            L.append('    quor::msgs::put(p, id);')
        for f in fields:
            if not f.is_msg:
                L.append(builtin_line(f, '    quor::msgs::put(p, %(n)s);', '    quor::msgs::putArray(p, %(n)s);',
                                      '    quor::msgs::putFixed(p, %(n)s, %(len)d);'))
            elif not f.array:
                L.append('    %s.encodeTo(p);' % f.name)
            elif f.length is None:
                L.append('    quor::msgs::put(p, static_cast<uint32_t>(%s.size()));' % f.name)
                L.append('    for (const auto& e : %s) e.encodeTo(p);' % f.name)
            else:
                L.append('    for (size_t i = 0; i < %d; ++i) (i < %s.size() ? %s[i] : %s()).encodeTo(p);'
                         % (f.length, f.name, f.name, cxx_class(f.base)))
        L.append('  }')
        L.append('  void decodeFrom(quor::msgs::Decoder& in) {')
        if defn.is_half:
            L.append('    in.get(id);')
        for f in fields:
            if not f.is_msg:
                L.append(builtin_line(f, '    in.get(%(n)s);', '    in.getArray(%(n)s);',
                                      '    in.getFixed(%(n)s, %(len)d);'))
                if f.base == 'bool' and f.array:  # held as bytes: any non-zero byte is 1
                    L.append('    for (auto& b : %s) b = b != 0;' % f.name)
            elif not f.array:
                L.append('    %s.decodeFrom(in);' % f.name)
            elif f.length is None:
                L.append('    %s.resize(in.count(%d));' % (f.name, reg.elem_min_size(f.base)))
                L.append('    for (auto& e : %s) e.decodeFrom(in);' % f.name)
            else:
                L.append('    if (%s.size() != %d) %s.resize(%d);' % (f.name, f.length, f.name, f.length))
                L.append('    for (auto& e : %s) e.decodeFrom(in);' % f.name)
        L.append('  }')
        L.append('  void echoTo(std::string& out) const {')
        if not fields:
            L.append('    out += "{}";')
        for i, f in enumerate(fields):
            prefix = ('{' if i == 0 else ',') + '"%s":' % f.name
            L.append('    out += %s;' % cxx_string(prefix))
            if not f.is_msg:
                L.append(builtin_line(f, '    quor::json::text::put(out, %(n)s);',
                                      '    quor::json::text::putArray(out, %(n)s);',
                                      '    quor::json::text::putFixed(out, %(n)s, %(len)d);'))
            elif not f.array:
                L.append('    %s.echoTo(out);' % f.name)
            else:
                L.append('    out += \'[\';')
                L.append('    for (size_t i = 0; i < %s.size(); ++i) {' % f.name)
                L.append('      if (i) out += \',\';')
                L.append('      %s[i].echoTo(out);' % f.name)
                L.append('    }')
                L.append('    out += \']\';')
        if fields:
            L.append('    out += \'}\';')
        L.append('  }')
        # private helpers for arrays of messages / strings
        helpers = []
        if any(f.is_msg and f.array and f.length is None and reg.fixed_size(f.base) is None for f in fields):
            helpers.append(
                '  template <class V>\n'
                '  static uint32_t lengthOf_(const V& v) {\n'
                '    uint32_t n = 0;\n'
                '    using E = typename V::value_type;\n'
                '    for (const auto& e : v) n += e.E::serializedLength();\n'
                '    return n;\n'
                '  }')
        if any(f.is_msg and f.array and f.length is not None and reg.fixed_size(f.base) is None for f in fields):
            helpers.append(
                '  template <class V>\n'
                '  static uint32_t fixedLengthOf_(const V& v, size_t n) {\n'
                '    using E = typename V::value_type;\n'
                '    uint32_t total = 0;\n'
                '    for (size_t i = 0; i < n; ++i) total += i < v.size() ? v[i].E::serializedLength() : E().serializedLength();\n'
                '    return total;\n'
                '  }')
        if any(f.base == 'string' and f.array and f.length is not None for f in fields):
            helpers.append(
                '  static uint32_t fixedStringsLength_(const std::vector<std::string>& v, size_t n) {\n'
                '    uint32_t total = 4 * static_cast<uint32_t>(n);\n'
                '    for (size_t i = 0; i < n && i < v.size(); ++i) total += static_cast<uint32_t>(v[i].size());\n'
                '    return total;\n'
                '  }')
        if helpers:
            L.append('')
            L.append(' private:')
            L += helpers
        L.append('};')
        return L

    def header(self, package, defns, extra_ns_lines, md5s, comment_source):
        L = ['// Generated from %s by quor/msgs/genmsg.py; do not edit.' % comment_source,
             '#pragma once',
             '#include <cstdint>',
             '#include <string>',
             '#include <vector>',
             '',
             '#include "quor/msgs/msg_text.h"',
             '#include "quor/msgs/codec.h"',
             '#include "quor/os/msg.h"']
        inc = self.includes_for(defns)
        if inc:
            L.append('')
            L += inc
        L.append('')
        L.append('namespace quor {')
        L.append('namespace %s {' % package)
        L.append('')
        for defn, md5 in zip(defns, md5s):
            L += self.class_body(defn, md5, '')
            L.append('')
        L += extra_ns_lines
        L.append('}  // namespace %s' % package)
        L.append('}  // namespace quor')
        return '\n'.join(L) + '\n'


def outputs(reg):
    out = {}
    for t, defn in reg.messages.items():
        out['%s/%s.h' % (defn.package, defn.name)] = ('msg', defn)
    for s in reg.services:
        out['%s/%s.h' % (s[0], s[1])] = ('srv', s)
    return out


def write_if_changed(path, text):
    if os.path.exists(path):
        with open(path, encoding='utf-8') as f:
            if f.read() == text:
                return
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tmp = path + '.tmp'
    with open(tmp, 'w', encoding='utf-8') as f:
        f.write(text)
    os.replace(tmp, path)


def main(argv):
    if len(argv) < 3:
        sys.stderr.write(__doc__)
        return 2
    root, outdir = argv[1], argv[2]
    reg = Registry()
    try:
        reg.load(root)
        reg.check()
    except DefinitionError as e:
        sys.stderr.write('genmsg: %s\n' % e)
        return 1
    outs = outputs(reg)
    if len(argv) > 4 and argv[3] == '--list':
        with open(argv[4], 'w') as f:
            for rel in sorted(outs):
                f.write(rel + '\n')
        return 0
    em = Emitter(reg)
    index = []
    for rel, (kind, obj) in sorted(outs.items()):
        if kind == 'msg':
            defn = obj
            src = '%s/msg/%s.msg' % (defn.package, defn.name)
            text = em.header(defn.package, [defn], [], [reg.md5(defn)], src)
            index.append(('msg', defn.package, defn.name))
        else:
            package, name, req, res, path = obj
            md5 = reg.service_md5(req, res)
            extra = [
                'class %s {' % name,
                ' public:',
                '  typedef %s Request;' % req.name,
                '  typedef %s Response;' % res.name,
                '  typedef %s RequestType;' % req.name,
                '  typedef %s ResponseType;' % res.name,
                '  %s request;' % req.name,
                '  %s response;' % res.name,
                '};',
                '',
                'static constexpr char %s[] = %s;' % (name.upper(), cxx_string(req.type_string)),
                '',
            ]
            src = '%s/srv/%s.srv' % (package, name)
            text = em.header(package, [req, res], extra, [md5, md5], src)
            index.append(('srv', package, name))
        write_if_changed(os.path.join(outdir, rel), text)
    # One list of every type, for code that must visit them all (tests).
    L = ['// Generated by quor/msgs/genmsg.py; do not edit.',
         '// QUOR_MSGS_FOR_EACH_MESSAGE(X) calls X(package, Type) for every message',
         '// class and every service half.',
         '#pragma once']
    for kind, package, name in index:
        L.append('#include <%s/%s.h>' % (package, name))
    L.append('')
    L.append('#define QUOR_MSGS_FOR_EACH_MESSAGE(X) \\')
    items = []
    for kind, package, name in index:
        if kind == 'msg':
            items.append('  X(%s, %s)' % (package, name))
        else:
            items.append('  X(%s, %sRequest)' % (package, name))
            items.append('  X(%s, %sResponse)' % (package, name))
    L.append(' \\\n'.join(items))
    write_if_changed(os.path.join(outdir, 'quor_msgs_all.h'), '\n'.join(L) + '\n')
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
