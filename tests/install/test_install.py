"""The receiver installed as a desktop application: what `cmake --install` puts in place, the
Debian package made by cpack (its files, what it depends on and recommends, installing and
removing it in a throwaway root), the desktop entry, and the installed program run on an X display.

Runs inside tests/e2e/session.sh with QV_BUILD (the build folder), QV_PREFIX (its install
prefix), QV_VERSION, QV_IDENTIFIER and QV_PRODUCT_NAME set. Everything it makes lies in
QV_BUILD/install-test; nothing is installed into this machine."""

import configparser
import glob
import os
import re
import shlex
import shutil
import struct
import subprocess
import unittest
import xml.etree.ElementTree as ElementTree

from desktop import Desktop, Receiver, wait_for
from limits import HANG

BUILD = os.environ["QV_BUILD"]
PREFIX = os.environ["QV_PREFIX"]
VERSION = os.environ["QV_VERSION"]
IDENTIFIER = os.environ["QV_IDENTIFIER"]
PRODUCT = os.environ["QV_PRODUCT_NAME"]
WORK = os.path.join(BUILD, "install-test")
STAGE = os.path.join(WORK, "stage")
PROGRAM = os.path.join(STAGE + PREFIX, "bin", "quorvane")
ENTRY = f"share/applications/{IDENTIFIER}.desktop"
ICON_SIZES = (32, 48, 64, 128, 256)
SCALABLE_ICON = f"share/icons/hicolor/scalable/apps/{IDENTIFIER}.svg"
PAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src", "index.html")

# Every file installed, relative to the prefix: nothing of the tests or tools.
EXPECTED = ({"bin/quorvane", ENTRY, SCALABLE_ICON}
            | {f"share/icons/hicolor/{n}x{n}/apps/{IDENTIFIER}.png" for n in ICON_SIZES})

# Packages the program cannot run without, whatever else dpkg-shlibdeps finds: the libraries it
# links, and Mesa's software driver and xdg-open, which are not linked.
REQUIRED_DEPENDS = {"libc6", "libgtk-3-0", "libwebkit2gtk-4.1-0", "libcurl4", "libsecret-1-0",
                    "libayatana-appindicator3-1", "libxtst6", "libgl1-mesa-dri", "xdg-utils"}


def run(*args, **kwargs):
    return subprocess.run(args, check=True, capture_output=True, text=True, timeout=600, **kwargs).stdout


def files_under(root):
    return {os.path.relpath(os.path.join(d, f), root) for d, _, names in os.walk(root) for f in names}


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n" and head[12:16] == b"IHDR", path
    return struct.unpack(">II", head[16:24])


def read_entry(path):
    parser = configparser.ConfigParser(interpolation=None, delimiters=("=",))
    parser.optionxform = str
    parser.read(path, encoding="utf-8")
    return parser["Desktop Entry"]


# A package name as Debian's policy allows it, with an optional architecture qualifier, and the
# relations a dependency's version may have.
PACKAGE_NAME = re.compile(r"[a-z0-9][a-z0-9+.-]+(:[a-z0-9-]+)?")
VERSION_RELATIONS = {"<<", "<=", "=", ">=", ">>"}


def relations_of(deb, field):
    """A relation field of the package (Depends, Recommends, ...) as a list of alternatives, each
    a list of (package, relation, version) triples; relation and version are empty when the
    package has no version."""
    return parse_relations(run("dpkg-deb", "-f", deb, field))


def parse_relations(text):
    groups = []
    for item in text.split(","):
        if not item.strip():
            continue
        group = []
        for alternative in item.split("|"):
            name, _, constraint = alternative.strip().partition(" ")
            relation, _, version = constraint.strip("()").partition(" ")
            group.append((name, relation, version))
        groups.append(group)
    return groups


def installed_version(package):
    done = subprocess.run(["dpkg-query", "-W", "-f=${Status}\t${Version}", package],
                          capture_output=True, text=True)
    status, _, version = done.stdout.partition("\t")
    return version if done.returncode == 0 and status == "install ok installed" else None


def satisfied_here(name, relation, version):
    have = installed_version(name)
    if have is None:
        return False
    return not relation or subprocess.run(["dpkg", "--compare-versions", have, relation, version]).returncode == 0


def known_to_apt(name):
    return subprocess.run(["apt-cache", "show", "--no-all-versions", name], capture_output=True).returncode == 0


def apt_has_lists():
    """Whether apt holds lists of the archive's packages. Without them (as on many CI images) it
    knows only what is installed here, and a package it does not know may well exist."""
    return run("apt-get", "indextargets", "--format", "$(FILENAME)", "Identifier: Packages").strip() != ""


def malformed(name, relation, version):
    return not PACKAGE_NAME.fullmatch(name) or bool(relation or version) and (
        relation not in VERSION_RELATIONS or not version)


def relation_problems(group, apt_lists, met):
    """What is wrong with one group of alternatives: an alternative that is no well-formed
    relation, one that apt does not know (asked only when it has lists), and, with `met`, no
    alternative met on this machine."""
    problems = [f"malformed {alt}" for alt in group if malformed(*alt)]
    if apt_lists:
        problems += [f"unknown to apt: {name}" for name, _, _ in group if not known_to_apt(name)]
    if met and not any(not malformed(*alt) and satisfied_here(*alt) for alt in group):
        problems.append("not met here")
    return problems


def files_of_installed(packages):
    """Every path that the packages installed here hold."""
    paths = set()
    for name in packages:
        if installed_version(name) is not None:
            paths |= set(run("dpkg-query", "-L", name).splitlines())
    return paths


def font_files(pattern):
    """The font files that fontconfig finds for a pattern, e.g. ":lang=zh-cn"."""
    return {line.rstrip(": ").strip() for line in run("fc-list", pattern, "file").splitlines() if line.strip()}


def has_han(text):
    return re.search(r"[\u4e00-\u9fff]", text) is not None


def setUpModule():
    shutil.rmtree(WORK, ignore_errors=True)
    os.makedirs(WORK)
    run("cmake", "--install", BUILD, env={**os.environ, "DESTDIR": STAGE})
    run("cpack", "-G", "DEB", "--config", os.path.join(BUILD, "CPackConfig.cmake"), "-B", os.path.join(WORK, "pkg"))


def package():
    debs = glob.glob(os.path.join(WORK, "pkg", "*.deb"))
    assert len(debs) == 1, debs
    return debs[0]


class Contents(unittest.TestCase):
    def test_install_and_package_hold_exactly_the_program_its_entry_and_icons(self):
        self.assertEqual(files_under(STAGE), {os.path.join(PREFIX, f).lstrip("/") for f in EXPECTED})
        self.assertTrue(os.access(PROGRAM, os.X_OK))
        listing = run("dpkg-deb", "-c", package()).splitlines()
        files = {line.split()[-1] for line in listing if not line.startswith("d")}
        self.assertEqual(files, {f"./usr/{f}" for f in EXPECTED})

    def test_each_icon_has_the_size_of_its_folder(self):
        for n in ICON_SIZES:
            with self.subTest(size=n):
                path = os.path.join(STAGE + PREFIX, f"share/icons/hicolor/{n}x{n}/apps/{IDENTIFIER}.png")
                self.assertEqual(png_size(path), (n, n))
        # The scalable icon is a square SVG drawing.
        svg = ElementTree.parse(os.path.join(STAGE + PREFIX, SCALABLE_ICON)).getroot()
        self.assertEqual(svg.tag, "{http://www.w3.org/2000/svg}svg")
        self.assertEqual(svg.get("width"), svg.get("height"))

    def test_desktop_entry_is_valid_and_names_the_program_and_its_icon(self):
        path = os.path.join(STAGE + PREFIX, ENTRY)
        done = subprocess.run(["desktop-file-validate", path], capture_output=True, text=True)
        self.assertEqual((done.returncode, done.stdout + done.stderr), (0, ""))
        entry = read_entry(path)
        self.assertEqual(entry["Type"], "Application")
        self.assertEqual(entry["Name"], PRODUCT)
        self.assertEqual(shlex.split(entry["Exec"]), ["quorvane"])
        self.assertEqual(entry["Icon"], IDENTIFIER)
        self.assertTrue(entry["Categories"])
        # What menus and searches show and match, in English and in the page's Chinese.
        for key in ("Name", "GenericName", "Comment", "Keywords"):
            with self.subTest(key=key):
                self.assertTrue(entry.get(key), f"{key} missing")
                self.assertTrue(has_han(entry.get(f"{key}[zh_CN]", "")), f"{key}[zh_CN] is not Chinese")
        self.assertTrue(entry["Keywords"].endswith(";") and entry["Keywords[zh_CN]"].endswith(";"))

    def test_package_names_itself_and_depends_on_what_the_program_needs(self):
        deb = package()
        fields = {k: run("dpkg-deb", "-f", deb, k).strip() for k in ("Package", "Version", "Architecture")}
        arch = run("dpkg", "--print-architecture").strip()
        self.assertEqual(fields, {"Package": "quorvane", "Version": VERSION, "Architecture": arch})
        depends = relations_of(deb, "Depends")
        self.assertEqual(REQUIRED_DEPENDS - {g[0][0] for g in depends if len(g) == 1}, set(), "missing from Depends")
        # Each dependency is met on this machine, which runs the program; every alternative of it
        # is a well-formed relation, and a package that apt knows where apt has lists to tell.
        apt_lists = apt_has_lists()
        for group in depends:
            with self.subTest(depends=group):
                self.assertEqual(relation_problems(group, apt_lists, met=True), [])

    def test_a_wrong_dependency_is_found_without_apts_lists(self):
        # [Depends field, what is found in it]
        cases = [
            ("libc6 (>= 2.17), fonts-noto-cjk | libc6", []),
            ("libc6 | Fonts-Noto-CJK", ["malformed ('Fonts-Noto-CJK', '', '')"]),
            ("libc6 | ", ["malformed ('', '', '')"]),
            ("libc6 (>=2.17)", ["malformed ('libc6', '>=2.17', '')", "not met here"]),
            ("libc6 (=> 2.17)", ["malformed ('libc6', '=>', '2.17')", "not met here"]),
            ("libc6 (>> 999)", ["not met here"]),
            ("fonts-noto-cjkk | fonts-wqy-zenheii", ["not met here"]),
        ]
        for field, found in cases:
            with self.subTest(field=field):
                self.assertEqual([p for g in parse_relations(field) for p in relation_problems(g, False, met=True)],
                                 found)

    def test_package_brings_a_font_for_the_chinese_window(self):
        # Every text of the window is Chinese: one dependency is a choice of fonts, and the one
        # installed here holds a font that fontconfig finds for Chinese.
        chinese = font_files(":lang=zh-cn")
        fonts = [g for g in relations_of(package(), "Depends") if files_of_installed(n for n, _, _ in g) & chinese]
        self.assertTrue(fonts, "no dependency brings a Chinese font")

    def test_package_recommends_the_emoji_font_and_a_secret_service(self):
        recommends = relations_of(package(), "Recommends")
        names = [name for group in recommends for name, _, _ in group]
        apt_lists = apt_has_lists()
        for group in recommends + relations_of(package(), "Suggests"):
            with self.subTest(relation=group):
                self.assertEqual(relation_problems(group, apt_lists, met=False), [])
        files = files_of_installed(names)
        # Each emoji of the page is drawn by a recommended font installed here.
        with open(PAGE, encoding="utf-8") as f:
            emoji = {c for c in f.read() if ord(c) >= 0x1F000}
        self.assertTrue(emoji, "the page shows no emoji any more")
        for c in emoji:
            with self.subTest(emoji=c):
                self.assertTrue(files & font_files(f":charset={ord(c):x}"), "no recommended font draws it")
        # A recommended package answers the Secret Service's bus name.
        self.assertIn("/usr/share/dbus-1/services/org.freedesktop.secrets.service", files)


class Package(unittest.TestCase):
    def dpkg(self, root, *args):
        # The dependencies are this machine's, not the throwaway root's. dpkg looks for ldconfig and
        # start-stop-daemon in PATH, which for a normal user lacks the sbin folders.
        path = os.environ.get("PATH", "") + ":/usr/local/sbin:/usr/sbin:/sbin"
        return run("dpkg", f"--root={root}", f"--log={root}/dpkg.log", "--force-not-root", "--force-depends", *args,
                   env=dict(os.environ, PATH=path))

    def test_installs_and_removes_cleanly_in_a_throwaway_root(self):
        root = os.path.join(WORK, "dpkg-root")
        for d in ("info", "updates", "triggers"):
            os.makedirs(os.path.join(root, "var/lib/dpkg", d))
        open(os.path.join(root, "var/lib/dpkg/status"), "w").close()

        self.dpkg(root, "--install", package())
        self.assertIn("Status: install ok installed", self.dpkg(root, "--status", "quorvane"))
        self.assertEqual(files_under(os.path.join(root, "usr")), EXPECTED)

        self.dpkg(root, "--remove", "quorvane")
        self.assertFalse(os.path.exists(os.path.join(root, "usr")))
        left = subprocess.run(["dpkg-query", f"--root={root}", "-W", "-f=${db:Status-Status}", "quorvane"],
                              capture_output=True, text=True)
        self.assertIn(left.stdout.strip(), ("", "not-installed"))


class InstalledProgram(unittest.TestCase):
    def test_window_shows_with_the_entrys_class_and_control_q_quits_with_status_zero(self):
        r = Receiver(PROGRAM)
        desktop = Desktop()
        try:
            window = desktop.wait_window(pid=r.proc.pid, timeout=HANG)
            wait_for(lambda: desktop.is_mapped(window), what="window mapped")
            # Docks group the window with the entry by the class part of WM_CLASS.
            entry = read_entry(os.path.join(STAGE + PREFIX, ENTRY))
            self.assertEqual(window.get_wm_class()[1], entry["StartupWMClass"])
            run("xdotool", "windowfocus", "--sync", str(window.id))
            run("xdotool", "key", "--clearmodifiers", "ctrl+q")
            self.assertEqual(r.wait_exit(timeout=HANG), 0)
        finally:
            r.stop()
            desktop.close()

    def test_login_item_starts_the_installed_program(self):
        item = os.path.join(os.environ["XDG_CONFIG_HOME"], "autostart", f"{PRODUCT}.desktop")
        run(PROGRAM, "--autostart-on")
        try:
            exec_line = read_entry(item)["Exec"]
            self.assertEqual(shlex.split(exec_line), [os.path.realpath(PROGRAM), "--autostart"])
        finally:
            run(PROGRAM, "--autostart-off")
        self.assertFalse(os.path.exists(item))


if __name__ == "__main__":
    unittest.main(verbosity=2)
