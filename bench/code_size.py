"""Sums `nm -C -S -l --size-sort` lines of code symbols per folder and per source file.

    code_size.py <source dir> <functions to list> [prefix ...]

Code the compiler generated from a library header (templates) is attributed to that header,
"(c++ library)/<header>"; a lambda held by a std::function or function_ref counts in the file
of the function it is written in.
"""
import collections
import re
import sys

source = sys.argv[1].rstrip('/') + '/'
listed = int(sys.argv[2])
prefixes = sys.argv[3:]

symbols = []
seen = set()
for line in sys.stdin:
    parts = line.rstrip('\n').split(' ', 3)
    if len(parts) < 4 or parts[2].lower() not in ('t', 'w'):
        continue
    # A constructor's or destructor's aliases (C1/C2, D1/D2) share one body: count it once.
    if parts[0] in seen:
        continue
    seen.add(parts[0])
    name, _, place = parts[3].partition('\t')
    match = re.match(r'(\S+):\d+$', place)
    path = match.group(1) if match else '?'
    if path.startswith(source):
        path = path[len(source):]
    elif '/c++/' in path:
        path = '(c++ library)/' + path.rsplit('/', 1)[-1]
    symbols.append((int(parts[1], 16), name, path))


def base_name(name):
    name = name.replace('(anonymous namespace)::', '')
    return re.sub(r'\[abi:cxx11\]', '', name.split('(', 1)[0]).rsplit('::', 1)[-1]


# A std::function or function_ref holding a lambda is the lambda's code: it goes to the function
# the lambda is in.
home = {}
for size, name, path in symbols:
    if not path.startswith('(c++ library)'):
        home.setdefault(base_name(name), path)

per_folder = collections.Counter()
per_file = collections.Counter()
functions = []
for size, name, path in symbols:
    if '_Function_handler' in name or ('function_ref<' in name and '>::call<' in name):
        inside = re.search(r'([A-Za-z_]\w*)(?:\[abi:cxx11\])?(?:\([^{}]*?\))?(?: const)?::\{lambda',
                           name.replace('(anonymous namespace)::', ''))
        if inside and inside.group(1) in home:
            path = home[inside.group(1)]
    if prefixes and not any(path.startswith(p) for p in prefixes):
        continue
    per_folder[path.split('/')[0]] += size
    per_file[path] += size
    functions.append((size, name, path))

total = sum(per_folder.values())
print(f'code of libtarn_modem_core.so, mipsel MinSizeRel without LTO: {total} bytes')
print('\nper folder')
for folder, size in per_folder.most_common():
    print(f'  {folder:44} {size:8}')
print('\nper file')
for path, size in per_file.most_common():
    print(f'  {path:44} {size:8}')
if listed:
    print(f'\nlargest {listed} functions')
    for size, name, path in sorted(functions, reverse=True)[:listed]:
        print(f'  {size:6}  {path}  {name[:120]}')
