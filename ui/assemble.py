#!/usr/bin/env python3
"""Assembles the page's parts, in the order ui/page.list gives, into the one
self-contained page the program embeds.

    python3 assemble.py UI_DIR OUTPUT

See ui/README.md for the layout. Every file under UI_DIR must be taken exactly
once, so a part left out of page.list fails the build instead of vanishing."""

import json
import os
import re
import sys

LIST_FILE = 'page.list'
# Files under ui/ that are not parts of the page.
NOT_PARTS = {'README.md', LIST_FILE, 'assemble.py'}
# What a folder part may hold, and where each file goes.
FOLDER_FILES = ('style.css', 'view.html', 'dialog.html', 'texts.json', 'script.js')
LANGS = ('pt', 'en')
MARKER = re.compile(r'^([ \t]*)<!-- @(styles|views|dialogs|script|panes) -->[ \t]*$', re.M)


class PageError(Exception):
    pass


class Part:
    """One line of page.list: a folder (a screen or pane) or a single file."""

    def __init__(self, line_no, rel, files, folder):
        self.line_no = line_no
        self.rel = rel          # path under ui/, as page.list writes it
        self.files = files      # {name: absolute path}
        self.folder = folder
        self.parent = None      # the enclosing folder part, for a pane
        self.children = []

    def where(self, name):
        """The path under ui/ of one of the part's files."""
        return f'{self.rel}/{name}' if self.folder else self.rel

    def get(self, name):
        path = self.files.get(name)
        return read_text(path) if path else None


def read_text(path):
    with open(path, encoding='utf-8', newline='') as f:
        text = f.read()
    if '\r' in text:
        raise PageError(f'{path}: carriage returns; parts use plain newlines')
    return text


def read_list(ui_dir):
    """The parts in page.list order."""
    path = os.path.join(ui_dir, LIST_FILE)
    parts, seen, folders = [], {}, {}
    for no, raw in enumerate(read_text(path).split('\n'), 1):
        line = raw.split('#', 1)[0].strip()
        if not line:
            continue
        rel = line.strip('/')
        where = f'{LIST_FILE}:{no}'
        full = os.path.join(ui_dir, rel)
        if os.path.isabs(rel) or '..' in rel.split('/'):
            raise PageError(f'{where}: "{line}" is not a path inside ui/')
        if rel in seen:
            raise PageError(f'{where}: "{rel}" is already listed on line {seen[rel]}')
        seen[rel] = no
        if os.path.isdir(full):
            files = {n: os.path.join(full, n) for n in FOLDER_FILES if os.path.isfile(os.path.join(full, n))}
            if not files:
                raise PageError(f'{where}: folder "{rel}" holds none of {", ".join(FOLDER_FILES)}')
            part = Part(no, rel, files, True)
            # A folder inside a listed folder is one of its panes.
            up = os.path.dirname(rel)
            while up and up not in folders:
                up = os.path.dirname(up)
            if up:
                part.parent = folders[up]
                part.parent.children.append(part)
            folders[rel] = part
        elif os.path.isfile(full):
            name = os.path.basename(rel)
            if not (name == 'page.html' or name.endswith(('.css', '.js')) or name == 'texts.json'):
                raise PageError(f'{where}: a single file must be page.html, texts.json, a .css or a .js ("{rel}")')
            part = Part(no, rel, {name: full}, False)
        else:
            raise PageError(f'{where}: "{rel}" does not exist')
        parts.append(part)
    for part in parts:
        up = os.path.dirname(part.rel)
        while part.folder and part.parent is None and up:
            if up in folders:
                raise PageError(f'{LIST_FILE}:{part.line_no}: pane "{part.rel}" comes before its screen "{up}"')
            up = os.path.dirname(up)
    skeletons = [p for p in parts if 'page.html' in p.files and len(p.files) == 1]
    if len(skeletons) != 1 or parts[0] is not skeletons[0]:
        raise PageError(f'{LIST_FILE}: the first line must name the page skeleton (page.html), and only it')
    return parts


def check_every_file_taken(ui_dir, parts):
    taken = {os.path.realpath(p) for part in parts for p in part.files.values()}
    for root, dirs, names in os.walk(ui_dir):
        dirs[:] = sorted(d for d in dirs if d != '__pycache__')
        for n in sorted(names):
            path = os.path.join(root, n)
            rel = os.path.relpath(path, ui_dir).replace(os.sep, '/')
            if rel in NOT_PARTS:
                continue
            if os.path.realpath(path) not in taken:
                raise PageError(f'{rel}: not taken by any line of {LIST_FILE} '
                                f'(a folder part holds only {", ".join(FOLDER_FILES)})')


def no_dup_pairs(where):
    def hook(pairs):
        out = {}
        for k, v in pairs:
            if k in out:
                raise PageError(f'{where}: key "{k}" appears twice')
            out[k] = v
        return out
    return hook


def read_texts(part):
    """{lang: {key: text}} of a part's texts.json."""
    path = part.files['texts.json']
    try:
        data = json.loads(read_text(path), object_pairs_hook=no_dup_pairs(part.rel))
    except json.JSONDecodeError as e:
        raise PageError(f'{path}: {e}') from None
    if not isinstance(data, dict) or sorted(data) != sorted(LANGS):
        raise PageError(f'{path}: must hold exactly the tables {", ".join(LANGS)}')
    first = data[LANGS[0]]
    for lang in LANGS:
        table = data[lang]
        if not isinstance(table, dict):
            raise PageError(f'{path}: "{lang}" is not a table')
        for k, v in table.items():
            if not isinstance(v, str) or not v:
                raise PageError(f'{path}: {lang}.{k} is not a non-empty text')
        if set(table) != set(first):
            diff = sorted(set(table) ^ set(first))
            raise PageError(f'{path}: the tables differ in {", ".join(diff)}')
    return data


def merged_texts(parts):
    """Every part's texts in list order; a key defined twice fails."""
    out = {lang: {} for lang in LANGS}
    owner = {}
    for part in parts:
        if 'texts.json' not in part.files:
            continue
        data = read_texts(part)
        for key in data[LANGS[0]]:
            if key in owner:
                raise PageError(f'text "{key}" is defined by both {owner[key]} and {part.rel}')
            owner[key] = part.rel
            for lang in LANGS:
                out[lang][key] = data[lang][key]
    return out


def texts_script(texts):
    # JSON is a JS literal too; "</" is escaped so no text can close the script.
    body = json.dumps(texts, ensure_ascii=False, indent=2).replace('</', '<\\/')
    return f'const STR = {body};\n'


def indent(text, prefix):
    return ''.join(prefix + line if line.strip() else line for line in text.splitlines(True))


def fill(template, where, slots):
    """Replaces each marker line of template with its slot's text, indented
    like the marker. A slot with text and no marker fails."""
    used = set()

    def put(m):
        name = m.group(2)
        if name not in slots:
            raise PageError(f'{where}: marker @{name} does not belong here')
        used.add(name)
        return indent(slots[name], m.group(1)).rstrip('\n')

    out = MARKER.sub(put, template)
    for name, text in slots.items():
        if text and name not in used:
            raise PageError(f'{where}: has no <!-- @{name} --> marker for what goes there')
    return out


def join(blocks):
    return '\n'.join(b.rstrip('\n') + '\n' for b in blocks if b is not None)


def view_of(part):
    html = part.get('view.html')
    panes = join(view_of(c) for c in part.children)
    if html is None:
        if panes:
            raise PageError(f'{part.rel}: has panes but no view.html to hold them')
        return None
    return fill(html, part.rel, {'panes': panes})


def check_closers(part, name, text):
    closer = {'.css': '</style', '.js': '</script'}.get(os.path.splitext(name)[1])
    if closer and closer in text.lower():
        raise PageError(f'{part.where(name)}: holds "{closer}", which would end the page\'s block')


def assemble(ui_dir):
    parts = read_list(ui_dir)
    check_every_file_taken(ui_dir, parts)
    styles, scripts, dialogs = [], [], []
    for part in parts[1:]:
        for name, path in part.files.items():
            text = read_text(path)
            check_closers(part, name, text)
            if name.endswith('.css'):
                styles.append(text)
            elif name.endswith('.js'):
                scripts.append(text)
            elif name == 'dialog.html':
                dialogs.append(text)
    views = [view_of(p) for p in parts[1:] if p.parent is None]
    script = join([texts_script(merged_texts(parts))] + scripts)
    slots = {'styles': join(styles), 'views': join(views), 'dialogs': join(dialogs), 'script': script}
    page = fill(parts[0].get('page.html'), parts[0].rel, slots)
    for name in slots:
        if f'<!-- @{name} -->' not in parts[0].get('page.html'):
            raise PageError(f'{parts[0].rel}: lacks the <!-- @{name} --> marker')
    return page


def write_atomically(path, text):
    tmp = path + '.tmp'
    with open(tmp, 'w', encoding='utf-8', newline='') as f:
        f.write(text)
        f.flush()
        os.fsync(f.fileno())
    os.replace(tmp, path)


def main(argv):
    if len(argv) != 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    ui_dir, output = argv[1], argv[2]
    try:
        page = assemble(ui_dir)
    except (PageError, OSError) as e:
        print(f'assemble: {e}', file=sys.stderr)
        return 1
    write_atomically(output, page)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
