"""The assembled page against its parts: every id and text key a part defines
is in the page once, the page uses only ids and keys that exist, and the built
page is what the parts assemble to (nobody edited it by hand)."""

import json
import os
import re
import sys
import unittest
from html.parser import HTMLParser

SOURCE = os.environ.get('KIBRAX_SOURCE_DIR', os.path.abspath(os.path.join(os.path.dirname(__file__), '..', '..')))
BINARY = os.environ.get('KIBRAX_BINARY_DIR', os.path.join(SOURCE, 'build'))
UI = os.path.join(SOURCE, 'ui')
sys.path.insert(0, UI)
import assemble  # noqa: E402

ID_USES = [
    re.compile(r"""\$\('([\w-]+)'\)"""),
    re.compile(r"""getElementById\('([\w-]+)'\)"""),
    re.compile(r'''\b(?:href="#|for="|data-pick="|aria-labelledby=")([\w-]+)"'''),
]
SCRIPT_IDS = re.compile(r'''\bid="([\w-]+)"''')
KEY_USES = [re.compile(r'''\bdata-i18n(?:-ph)?="(\w+)"'''), re.compile(r"""\bt\('(\w+)'\)""")]
# Keys chosen inside a t(...) call (`t(n ? 'one' : 'other')`) and the screens'
# titles and subtitles, which navigation reads through t().
CHOICE_USES = re.compile(r"""\bt\(([^()]*\?[^()]*)\)""")
VIEW_META = re.compile(r"""\bconst VIEW_META = \{(.*?)\n\};""", re.S)
QUOTED_KEY = re.compile(r"""'(\w+)'""")


def used_keys(page):
    keys = {k for rx in KEY_USES for k in rx.findall(page)}
    for choice in CHOICE_USES.findall(page):
        keys |= set(QUOTED_KEY.findall(choice))
    for block in VIEW_META.findall(page):
        keys |= set(QUOTED_KEY.findall(block))
    return keys


class Markup(HTMLParser):
    """The ids of markup, and the text of its script blocks."""

    def __init__(self, text):
        super().__init__(convert_charrefs=True)
        self.ids, self.scripts, self._in_script = [], [], False
        self.feed(text)
        self.close()

    def handle_starttag(self, tag, attrs):
        self.ids += [v for k, v in attrs if k == 'id']
        self._in_script = tag == 'script'

    def handle_endtag(self, tag):
        self._in_script = False

    def handle_data(self, data):
        if self._in_script:
            self.scripts.append(data)


def page_texts(script):
    """The STR tables the page's script holds; a key twice in one is reported."""
    at = script.index('const STR = ')
    dups = []

    def pairs(items):
        seen = {}
        for k, v in items:
            if k in seen:
                dups.append(k)
            seen[k] = v
        return seen

    tables, _ = json.JSONDecoder(object_pairs_hook=pairs).raw_decode(script, at + len('const STR = '))
    return tables, dups


def problems(ui_dir, page):
    """What is wrong with page as the assembly of the parts under ui_dir."""
    out = []
    parts = assemble.read_list(ui_dir)
    markup = Markup(page)
    script = '\n'.join(markup.scripts)
    counts = {}
    for i in markup.ids:
        counts[i] = counts.get(i, 0) + 1
    out += [f'id "{i}" is in the page {n} times' for i, n in sorted(counts.items()) if n > 1]

    for part in parts:
        for name in ('page.html', 'view.html', 'dialog.html'):
            if name in part.files:
                for i in Markup(part.get(name)).ids:
                    if counts.get(i, 0) != 1:
                        out.append(f'id "{i}" of {part.where(name)} is in the page {counts.get(i, 0)} times')

    tables, dups = page_texts(script)
    out += [f'text "{k}" is in the page\'s tables twice' for k in dups]
    defined = {}
    for part in parts:
        if 'texts.json' in part.files:
            for lang, table in assemble.read_texts(part).items():
                for k, v in table.items():
                    defined.setdefault(lang, set()).add(k)
                    if tables.get(lang, {}).get(k) != v:
                        out.append(f'text {lang}.{k} of {part.rel} is not the page\'s')
    for lang in assemble.LANGS:
        extra = set(tables.get(lang, {})) - defined.get(lang, set())
        out += [f'text {lang}.{k} is in the page but in no part' for k in sorted(extra)]

    known_ids = set(counts) | set(SCRIPT_IDS.findall(script))
    used_ids = {i for rx in ID_USES for i in rx.findall(page)}
    out += [f'id "{i}" is used and defined nowhere' for i in sorted(used_ids - known_ids)]
    used = used_keys(page)
    for lang in assemble.LANGS:
        out += [f'text {lang}.{k} is used and defined nowhere' for k in sorted(used - set(tables.get(lang, {})))]
    return out


class PageParts(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(os.path.join(BINARY, 'gui', 'index.html'), encoding='utf-8') as f:
            cls.built = f.read()

    def test_built_page_is_the_assembly_of_the_parts(self):
        self.assertEqual(self.built, assemble.assemble(UI), 'gui/index.html is not what ui/ assembles to: rebuild')

    def test_every_id_and_text_of_the_parts_is_in_the_page_once(self):
        self.assertEqual(problems(UI, self.built), [])

    def test_a_doubled_id_a_lost_text_and_unknown_uses_are_found(self):
        page = self.built
        # One id twice, one key of the home screen's table dropped, and a use
        # of an id and of a key that no part defines.
        page = page.replace('<div id="ui-error"', '<div id="chip-ver"></div><div id="ui-error"', 1)
        page = re.sub(r'\n\s*"heroMoveBtn": "[^"]*",', '', page, count=1)
        page = page.replace("'use strict';", "'use strict';\n$('no-such-box'); t('noSuchText'); t(x ? 'noSuchChoice' : 'heroMoveBtn');", 1)
        page = page.replace("  home: ['navHome', 'subHome'],", "  home: ['navHome', 'noSuchSub'],", 1)
        found = problems(UI, page)
        for want in ['id "chip-ver" is in the page 2 times',
                     'id "chip-ver" of frame/page.html is in the page 2 times',
                     'text pt.heroMoveBtn of screens/home is not the page\'s',
                     'text pt.heroMoveBtn is used and defined nowhere',
                     'id "no-such-box" is used and defined nowhere',
                     'text pt.noSuchText is used and defined nowhere',
                     'text en.noSuchText is used and defined nowhere',
                     'text en.noSuchChoice is used and defined nowhere',
                     'text pt.noSuchSub is used and defined nowhere']:
            self.assertIn(want, found)
        self.assertNotIn('text en.heroMoveBtn is used and defined nowhere', found)


if __name__ == '__main__':
    unittest.main()
