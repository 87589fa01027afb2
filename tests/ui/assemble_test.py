"""ui/assemble.py on small part trees: where each file lands, and the
mistakes in a tree that must stop the build."""

import json
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'ui'))
import assemble  # noqa: E402

PAGE = '''<html>
<style>
<!-- @styles -->
</style>
<main>
  <!-- @views -->
</main>
<!-- @dialogs -->
<script>
'use strict';
<!-- @script -->
</script>
</html>
'''


def texts(pt, en=None):
    return json.dumps({'pt': pt, 'en': en if en is not None else pt})


# A frame, a screen with two panes, a screen with texts only, a dialog, start-up.
TREE = {
    'page.list': 'frame/page.html\nframe/base.css\nframe/texts.json\nframe/helpers.js\n'
                 '# screens\nscreens/a\nscreens/a/one   # first pane\nscreens/a/two\nscreens/b\n'
                 'dialogs/d\nframe/start.js\n',
    'frame/page.html': PAGE,
    'frame/base.css': 'body { margin: 0; }\n',
    'frame/texts.json': texts({'hello': 'Olá'}, {'hello': 'Hello'}),
    'frame/helpers.js': 'function h() {}\n',
    'frame/start.js': 'h();\n',
    'screens/a/view.html': '<section id="view-a">\n  <!-- @panes -->\n</section>\n',
    'screens/a/style.css': '.a { color: red; }\n',
    'screens/a/script.js': 'function a() {}\n',
    'screens/a/texts.json': texts({'aTitle': 'A'}),
    'screens/a/one/view.html': '<div id="pane-one">\n  <b>1</b>\n</div>\n',
    'screens/a/two/view.html': '<div id="pane-two"></div>\n',
    'screens/a/two/texts.json': texts({'twoNote': 'a </script> b'}),
    'screens/b/view.html': '<section id="view-b"></section>\n',
    'dialogs/d/dialog.html': '<div id="dlg"></div>\n',
    'dialogs/d/script.js': 'function d() {}\n',
    'README.md': 'not a part\n',
    'assemble.py': '# not a part\n',
}

EXPECTED = '''<html>
<style>
body { margin: 0; }

.a { color: red; }
</style>
<main>
  <section id="view-a">
    <div id="pane-one">
      <b>1</b>
    </div>

    <div id="pane-two"></div>
  </section>

  <section id="view-b"></section>
</main>
<div id="dlg"></div>
<script>
'use strict';
const STR = {
  "pt": {
    "hello": "Olá",
    "aTitle": "A",
    "twoNote": "a <\\/script> b"
  },
  "en": {
    "hello": "Hello",
    "aTitle": "A",
    "twoNote": "a <\\/script> b"
  }
};

function h() {}

function a() {}

function d() {}

h();
</script>
</html>
'''


class Assemble(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix='kibrax-ui-')
        self.addCleanup(shutil.rmtree, self.dir)

    def write(self, tree):
        for rel, text in tree.items():
            path = os.path.join(self.dir, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, 'w', encoding='utf-8') as f:
                f.write(text)

    def test_each_file_lands_in_its_place_in_list_order(self):
        self.write(TREE)
        self.assertEqual(assemble.assemble(self.dir), EXPECTED)

    def test_main_writes_the_page_and_fails_without_touching_it(self):
        self.write(TREE)
        out = os.path.join(self.dir, 'out.html')
        self.assertEqual(assemble.main(['assemble.py', self.dir, out]), 0)
        with open(out, encoding='utf-8') as f:
            self.assertEqual(f.read(), EXPECTED)
        self.write({'screens/b/notes.txt': 'x'})
        self.assertEqual(assemble.main(['assemble.py', self.dir, out]), 1)
        with open(out, encoding='utf-8') as f:
            self.assertEqual(f.read(), EXPECTED)

    def test_mistakes_in_the_tree_stop_the_assembly(self):
        cases = [
            ('a file no line takes', {'screens/b/notes.txt': 'x'},
             'screens/b/notes.txt: not taken by any line of page.list'),
            ('a screen missing from the list', {'page.list': TREE['page.list'].replace('screens/b\n', '')},
             'screens/b/view.html: not taken by any line of page.list'),
            ('a text defined by two parts', {'screens/a/texts.json': texts({'hello': 'Oi'})},
             'text "hello" is defined by both frame/texts.json and screens/a'),
            ('tables of different keys', {'screens/a/texts.json': texts({'aTitle': 'A'}, {'aTitel': 'A'})},
             'the tables differ in aTitel, aTitle'),
            ('a key twice in one file', {'screens/a/texts.json': '{"pt": {"k": "1", "k": "2"}, "en": {"k": "1"}}'},
             'screens/a: key "k" appears twice'),
            ('an empty text', {'screens/a/texts.json': texts({'aTitle': ''})},
             'pt.aTitle is not a non-empty text'),
            ('a third language', {'screens/a/texts.json': json.dumps({'pt': {}, 'en': {}, 'es': {}})},
             'must hold exactly the tables pt, en'),
            ('a pane before its screen',
             {'page.list': TREE['page.list'].replace('screens/a\nscreens/a/one   # first pane\n', 'screens/a/one\nscreens/a\n')},
             'pane "screens/a/one" comes before its screen "screens/a"'),
            ('a line twice', {'page.list': TREE['page.list'] + 'screens/b\n'}, '"screens/b" is already listed on line 9'),
            ('a line naming nothing', {'page.list': TREE['page.list'] + 'screens/c\n'}, '"screens/c" does not exist'),
            ('a line leaving ui/', {'page.list': TREE['page.list'] + '../x\n'}, 'is not a path inside ui/'),
            ('no skeleton first', {'page.list': 'frame/base.css\n' + TREE['page.list'].replace('frame/base.css\n', '')},
             'the first line must name the page skeleton'),
            ('a script that ends the script block', {'dialogs/d/script.js': 'x = "</SCRIPT>";\n'},
             'dialogs/d/script.js: holds "</script"'),
            ('a pane under a screen with no place for it', {'screens/a/view.html': '<section></section>\n'},
             'screens/a: has no <!-- @panes --> marker'),
            ('a skeleton without a marker', {'frame/page.html': PAGE.replace('<!-- @dialogs -->\n', '')},
             'frame/page.html: has no <!-- @dialogs --> marker'),
            ('a file of Windows line ends', {'screens/b/view.html': '<section>\r\n</section>\r\n'},
             'carriage returns'),
        ]
        for what, change, error in cases:
            with self.subTest(what):
                shutil.rmtree(self.dir)
                self.write(TREE)
                self.write(change)
                with self.assertRaises(assemble.PageError) as ctx:
                    assemble.assemble(self.dir)
                self.assertIn(error, str(ctx.exception))


if __name__ == '__main__':
    unittest.main()
