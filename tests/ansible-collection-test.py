#!/usr/bin/python3
"""The Ansible collection norvane.ulvo against three simulated gateway nodes on
this machine, and the collection's static checks.

    ansible-collection-test.py SOURCE_DIR BINARY_DIR [fleet|checks]

Each node is a gateway made by make-gateway, with its own Storage Manager
simulator (which sets the state of the accounts it accepts). Ansible reaches a
node through the local connection and a per-node Python interpreter: a script
that starts /usr/bin/python3 under sandbox-run, in a private mount namespace in
which the node's settings stand in for /etc/norvane, and with the build's
programs first on PATH. So every module, and every program a module starts,
sees that node's gateway.

Exits 77 (skipped) without ansible-playbook or without root (the sandbox)."""

import base64
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

SKIPPED = 77
UPSTREAM = '6f0e2c1a-7d3b-4b8e-9f1a-2c3d4e5f6a7b'
NODES = ('node1', 'node2', 'node3')
REFUSING_NODE = 'node2'
BATCH_SIZE = 5
PASSWORD = 'Vault-kept pw %s' % os.urandom(6).hex()
PYTHON = '/usr/bin/python3'

SOURCE_DIR = None
BINARY_DIR = None


def program(name):
    return os.path.join(BINARY_DIR, 'bin', name)


def run(argv, **kwargs):
    return subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, **kwargs)


def tree_snapshot(root):
    """Every entry under root: kind, mode, size, modification time and content digest."""
    snapshot = {}
    for directory, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(directory, name)
            st = os.lstat(path)
            digest = None
            if os.path.isfile(path) and not os.path.islink(path):
                with open(path, 'rb') as f:
                    digest = hashlib.sha256(f.read()).hexdigest()
            snapshot[os.path.relpath(path, root)] = (st.st_mode, st.st_size, st.st_mtime_ns, digest)
    return snapshot


class ArgvSampler(threading.Thread):
    """Reads every process's argument list from /proc, over and over, until
    stopped; keeps those that hold the needle, and those of this build's tool
    that hold one of the marks."""

    def __init__(self, needle, tool_marks):
        super().__init__(daemon=True)
        self.needle = needle.encode()
        # What tells this test's runs of the tool from those of tests running beside it.
        self.tool_marks = [mark.encode() for mark in tool_marks]
        self.stopping = threading.Event()
        self.rounds = 0
        self.leaks = set()
        self.tool_argvs = set()
        self.tool = program('norvane-ulvo-failover').encode()

    def run(self):
        while not self.stopping.is_set():
            for pid in os.listdir('/proc'):
                if not pid.isdigit():
                    continue
                try:
                    with open('/proc/%s/cmdline' % pid, 'rb') as f:
                        argv = f.read()
                except OSError:
                    continue
                if self.needle in argv:
                    self.leaks.add(argv)
                if argv.split(b'\0', 1)[0] == self.tool and any(
                        mark in argv for mark in self.tool_marks):
                    self.tool_argvs.add(argv)
            self.rounds += 1
            time.sleep(0.005)

    def stop(self):
        self.stopping.set()
        self.join()


class Fleet:
    """Three nodes, their simulators and an inventory, in a temporary directory."""

    def __init__(self):
        self.work = tempfile.mkdtemp(prefix='ulvo-ansible.')
        os.mkdir(os.path.join(self.work, 'home'))
        self.write_callback()
        self.simulators = []
        self.ports = {}
        collection = os.path.join(self.work, 'collections/ansible_collections/norvane/ulvo')
        shutil.copytree(os.path.join(SOURCE_DIR, 'ansible'), collection)
        self.playbook = os.path.join(collection, 'playbooks/datacenter-failover.yml')
        for node in NODES:
            self.make_node(node)
        self.write_inventory()
        self.write_vault()

    def write_callback(self):
        # The results of every task, by task name and host, as one JSON object
        # on standard output at the end.
        self.callbacks = os.path.join(self.work, 'callbacks')
        os.mkdir(self.callbacks)
        with open(os.path.join(self.callbacks, 'results_json.py'), 'w') as f:
            f.write(RESULTS_CALLBACK)

    def node_dir(self, node):
        return os.path.join(self.work, node)

    def make_node(self, node):
        root = self.node_dir(node)
        made = run([program('make-gateway'), root, '--accounts', '30'])
        assert made.returncode == 0, made.stderr
        answers = [{'status': 200, 'body': {}, 'delay_ms': 300}]
        if node == REFUSING_NODE:
            answers.append({'status': 400, 'body': {'error': 'batch refused by the test'}})
        script = {'/api/infra_manager/v1/accounts:failover': answers,
                  'defaults': {'/api/infra_manager/v1/accounts:failover':
                               {'status': 200, 'body': {}, 'delay_ms': 300}}}
        with open(os.path.join(root, 'script.json'), 'w') as f:
            json.dump(script, f)
        port_file = os.path.join(root, 'port')
        self.simulators.append(subprocess.Popen(
            [program('mock-storage-manager'), '--port-file', port_file,
             '--log', os.path.join(root, 'requests.jsonl'), '--script',
             os.path.join(root, 'script.json'), '--gateway-root', os.path.join(root, 'gateway'),
             '--state-delay-ms', '50'],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        for _ in range(100):
            if os.path.exists(port_file):
                break
            time.sleep(0.05)
        with open(port_file) as f:
            self.ports[node] = int(f.read())
        interpreter = os.path.join(root, 'python')
        with open(interpreter, 'w') as f:
            f.write('#!/bin/sh\n'
                    'PATH=%s:/usr/sbin:/usr/bin:/sbin:/bin\nexport PATH\n'
                    'exec %s --etc-norvane %s -- %s "$@"\n'
                    % (os.path.join(BINARY_DIR, 'bin'), program('sandbox-run'),
                       os.path.join(root, 'etc-norvane'), PYTHON))
        os.chmod(interpreter, 0o755)

    def storage_manager(self, node):
        return 'http://127.0.0.1:%d' % self.ports[node]

    def write_inventory(self):
        hosts = {}
        for node in NODES:
            hosts[node] = {
                'ansible_python_interpreter': os.path.join(self.node_dir(node), 'python'),
                'ulvo_storage_manager': self.storage_manager(node),
                'ulvo_resume_dir': self.node_dir(node),
            }
        inventory = {'ulvo_reverse_proxies': {'hosts': hosts, 'vars': {
            'ansible_connection': 'local',
            'ulvo_user': 'operator',
            'ulvo_upstream_uuid': UPSTREAM,
            'ulvo_batch_size': BATCH_SIZE,
            'ulvo_wait_timeout': 20,
        }}}
        self.inventory = os.path.join(self.work, 'inventory.yml')
        with open(self.inventory, 'w') as f:
            json.dump(inventory, f)

    def write_vault(self):
        self.vault_pass = os.path.join(self.work, 'vault-pass')
        with open(self.vault_pass, 'w') as f:
            f.write(os.urandom(12).hex() + '\n')
        self.secrets = os.path.join(self.work, 'secrets.yml')
        with open(self.secrets, 'w') as f:
            f.write('ulvo_password: %s\n' % json.dumps(PASSWORD))
        os.chmod(self.secrets, 0o600)
        sealed = run(['ansible-vault', 'encrypt', '--vault-password-file', self.vault_pass,
                      self.secrets], env=self.environment())
        assert sealed.returncode == 0, sealed.stderr

    def environment(self, callback='default'):
        env = {k: v for k, v in os.environ.items() if not k.startswith('ANSIBLE_')}
        env.update({
            'HOME': os.path.join(self.work, 'home'),
            'ANSIBLE_COLLECTIONS_PATH': os.path.join(self.work, 'collections'),
            'ANSIBLE_LOCAL_TEMP': os.path.join(self.work, 'tmp-local'),
            'ANSIBLE_REMOTE_TMP': os.path.join(self.work, 'tmp-remote'),
            'ANSIBLE_STDOUT_CALLBACK': callback,
            'ANSIBLE_CALLBACK_PLUGINS': self.callbacks,
            'ANSIBLE_NOCOLOR': '1',
            'ANSIBLE_RETRY_FILES_ENABLED': '0',
            'ANSIBLE_PYTHON_INTERPRETER': PYTHON,
            'ANSIBLE_LOCALHOST_WARNING': '0',
            # As the collection's README advises: the module's arguments go to
            # the node's Python on its standard input, never into a file.
            'ANSIBLE_PIPELINING': '1',
        })
        return env

    def playbook_run(self, *extra, callback='default'):
        argv = ['ansible-playbook', '-i', self.inventory, self.playbook, '-e', '@' + self.secrets,
                '--vault-password-file', self.vault_pass] + list(extra)
        started = time.monotonic()
        played = run(argv, env=self.environment(callback), timeout=280)
        print('(ansible-playbook %s: %.1f s)' % (' '.join(extra), time.monotonic() - started),
              file=sys.stderr)
        return played

    def adhoc(self, node, module, args):
        """The result of one module on one node, by the ansible command."""
        ran = run(['ansible', node, '-i', self.inventory, '-m', module, '-a', args],
                  env=self.environment('oneline'), timeout=120)
        self.last_adhoc = ran
        return json.loads(ran.stdout[ran.stdout.index('=>') + 2:])

    def in_node(self, node, *argv):
        return run([program('sandbox-run'), '--etc-norvane',
                    os.path.join(self.node_dir(node), 'etc-norvane'), '--'] + list(argv))

    def plan(self, node):
        shown = self.in_node(node, program('norvane-ulvo-accounts'), 'plan', '--failover',
                             '--upstream-uuid', UPSTREAM, '--batch-size', str(BATCH_SIZE), '--json')
        assert shown.returncode == 0, shown.stderr
        return [json.loads(line) for line in shown.stdout.splitlines()]

    def has_history(self, node):
        return self.in_node(node, program('norvane-ulvo-accounts'), 'history',
                            '--json').returncode == 0

    def accounts_in_failover(self, node):
        files = os.path.join(self.node_dir(node), 'gateway/var/files')
        moved = set()
        for account in os.listdir(files):
            with open(os.path.join(files, account, '.info')) as f:
                if re.search(r'failover\s*=\s*1', f.read()):
                    moved.add(account)
        return moved

    def requests(self, node):
        path = os.path.join(self.node_dir(node), 'requests.jsonl')
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [json.loads(line) for line in f]

    def close(self):
        for simulator in self.simulators:
            simulator.terminate()
            simulator.wait()
        shutil.rmtree(self.work, ignore_errors=True)


RESULTS_CALLBACK = '''
import json
from ansible.plugins.callback import CallbackBase


class CallbackModule(CallbackBase):
    CALLBACK_VERSION = 2.0
    CALLBACK_TYPE = 'stdout'
    CALLBACK_NAME = 'results_json'

    def __init__(self):
        super().__init__()
        self.results = {}

    def _keep(self, result):
        task = self.results.setdefault(result._task.get_name(), {})
        task[result._host.get_name()] = result._result

    v2_runner_on_ok = v2_runner_on_failed = v2_runner_on_skipped = _keep

    def v2_playbook_on_stats(self, stats):
        self._display.display(json.dumps(self.results))
'''


def recap(output):
    """host -> {ok, changed, failed, ...} from the PLAY RECAP of the default callback."""
    hosts = {}
    for host, counts in re.findall(r'^(\S+)\s+:\s+(ok=.*)$', output, re.M):
        hosts[host] = {k: int(v) for k, v in re.findall(r'(\w+)=(\d+)', counts)}
    return hosts


class FleetTest(unittest.TestCase):
    """The playbook on three nodes: first in check mode, then for real with one
    node whose Storage Manager refuses its second batch."""

    @classmethod
    def setUpClass(cls):
        cls.fleet = Fleet()

    @classmethod
    def tearDownClass(cls):
        cls.fleet.close()

    def test_1_check_mode_changes_nothing_and_reports_each_nodes_plan(self):
        fleet = self.fleet
        before = {node: tree_snapshot(fleet.node_dir(node)) for node in NODES}
        played = fleet.playbook_run('--check', '--diff', '-e', 'ulvo_confirm=true',
                                    callback='results_json')
        self.assertEqual(played.returncode, 0, played.stdout[-3000:] + played.stderr)
        report = json.loads(played.stdout.splitlines()[-1])
        for task in ('Plan the run', 'Run the tool'):
            results = report[task]
            self.assertEqual(sorted(results), sorted(NODES), task)
            for node in NODES:
                planned = fleet.plan(node)
                result = results[node]
                batches = [dict(r, type='batch') for r in result['plan']['batches']]
                left_out = [dict(r, type='left_out') for r in result['plan']['left_out']]
                self.assertEqual(batches + left_out,
                                 [r for r in planned if r['type'] in ('batch', 'left_out')])
                self.assertEqual(dict(result['plan']['summary'], type='summary'), planned[-1])
                self.assertTrue(result['changed'])
                sent = [a for r in planned if r['type'] == 'batch' for a in r['accounts']]
                self.assertEqual(result['totals']['sent'], len(sent))
                self.assertEqual(result['diff']['after'],
                                 ''.join('%s: failover\n' % a for a in sent))
        for node in NODES:
            self.assertEqual(tree_snapshot(fleet.node_dir(node)), before[node], node)
            self.assertEqual(fleet.requests(node), [], node)
        self.assertNotIn(PASSWORD, played.stdout + played.stderr)

    def test_2_run_fails_the_refusing_node_only_and_shows_no_password(self):
        fleet = self.fleet
        planned = {node: [r['accounts'] for r in fleet.plan(node) if r['type'] == 'batch']
                   for node in NODES}
        type(self).planned_batches = planned
        already = {node: fleet.accounts_in_failover(node) for node in NODES}
        sampler = ArgvSampler(PASSWORD, ['\0-s\0%s\0' % fleet.storage_manager(node)
                                         for node in NODES])
        sampler.start()
        try:
            played = fleet.playbook_run('-vvv', '-e', 'ulvo_confirm=true', '-e', 'ulvo_serial=2')
        finally:
            sampler.stop()
        output = played.stdout + played.stderr
        self.assertEqual(played.returncode, 2, output[-5000:])

        # The password: in no output and in no process's argument list, yet it
        # reached Storage Manager.
        self.assertNotIn(PASSWORD, output)
        self.assertEqual(sampler.leaks, set())
        self.assertTrue(sampler.tool_argvs, 'the sampler never saw the tool running')
        for argv in sampler.tool_argvs:
            self.assertIn(b'\0-p\0********\0', argv)
        for node in NODES:
            logins = [h[1] for r in fleet.requests(node) if r['target'] == '/api/2/users/me'
                      for h in r['headers'] if h[0].lower() == 'authorization']
            self.assertEqual(logins, ['Basic ' + base64.b64encode(
                ('operator:' + PASSWORD).encode()).decode()], node)

        # The play fails for the refusing node only, and the others ran to the end.
        counts = recap(played.stdout)
        self.assertEqual({node: counts[node]['failed'] for node in NODES},
                         {node: int(node == REFUSING_NODE) for node in NODES}, played.stdout[-3000:])
        for node in NODES:
            expected = set(a for batch in planned[node] for a in batch)
            if node == REFUSING_NODE:
                expected = set(planned[node][0])
            self.assertEqual(fleet.accounts_in_failover(node) - already[node], expected, node)
            posts = [r for r in fleet.requests(node) if r['target'].endswith('accounts:failover')]
            self.assertEqual(len(posts), 2 if node == REFUSING_NODE else len(planned[node]), node)

        # One fleet summary with a line per node.
        summary = {}
        for node in NODES:
            found = re.search(r'"%s: sent ([^"]*)"' % node, played.stdout)
            self.assertIsNotNone(found, node)
            summary[node] = found.group(1)
        for node in NODES:
            if node != REFUSING_NODE:
                self.assertRegex(summary[node], r'^%d accounts, batches accepted %d / refused 0'
                                 % (sum(map(len, planned[node])), len(planned[node])))
        self.assertIn('status 50 (a Storage Manager request failed', summary[REFUSING_NODE])

        if not fleet.has_history(REFUSING_NODE):
            print('note: norvane-ulvo-accounts has no history command here; the run id, '
                  'per-batch outcomes and the list for a resume were not checked',
                  file=sys.stderr)
            return
        # Batch 1 accepted and batch 2 refused: both went out; batch 3 never did.
        refused = planned[REFUSING_NODE]
        self.assertRegex(summary[REFUSING_NODE], r'^%d accounts, batches accepted 1 / refused 1 / '
                         'unknown 0; status 50 .*; run \S+-\d+;' % (len(refused[0]) + len(refused[1])))
        resume = re.search(r'remaining (\d+) accounts in (\S+norvane-ulvo-remaining-\S+\.txt)',
                           summary[REFUSING_NODE])
        self.assertIsNotNone(resume, summary[REFUSING_NODE])
        with open(resume.group(2)) as f:
            listed = [line for line in f.read().splitlines()
                      if line.strip() and not line.startswith('#')]
        self.assertEqual(listed, [a for batch in planned[REFUSING_NODE][1:] for a in batch])
        self.assertEqual(int(resume.group(1)), len(listed))


    def test_3_run_again_sends_nothing_and_changes_nothing(self):
        fleet = self.fleet
        node = NODES[0]
        requests = len(fleet.requests(node))
        played = fleet.playbook_run('-e', 'ulvo_confirm=true', '--limit', node + ',localhost',
                                    callback='results_json')
        self.assertEqual(played.returncode, 0, played.stdout[-3000:] + played.stderr)
        report = json.loads(played.stdout.splitlines()[-1])
        for task in ('Plan the run', 'Run the tool'):
            result = report[task][node]
            self.assertFalse(result['changed'], task)
            self.assertEqual((result['rc'], result['totals']['sent']), (0, 0), task)
        self.assertEqual(len(fleet.requests(node)), requests)


    def test_4_accounts_info_shows_the_state_and_what_the_failed_run_left(self):
        fleet = self.fleet
        node = REFUSING_NODE
        status = fleet.adhoc(node, 'norvane.ulvo.accounts_info',
                             'query=status upstream_uuid=' + UPSTREAM)
        moved = fleet.accounts_in_failover(node)
        self.assertEqual(status['summary']['in_failover'], len(moved), fleet.last_adhoc.stdout)
        self.assertEqual(set(a['account'] for a in status['accounts'] if a['in_failover']), moved)
        if not fleet.has_history(node):
            return
        runs = fleet.adhoc(node, 'norvane.ulvo.accounts_info', 'query=history limit=5')['runs']
        self.assertEqual([(r['state'], r['status'], r['accepted'], r['refused']) for r in runs],
                         [('ended', 50, 1, 1)])
        shown = fleet.adhoc(node, 'norvane.ulvo.accounts_info', 'query=history run=' + runs[0]['run'])
        self.assertEqual([b['outcome'] for b in shown['batches']],
                         ['accepted', 'refused', 'never_sent'])
        self.assertEqual(shown['remaining_accounts'],
                         [a for batch in self.planned_batches[node][1:] for a in batch])


class ChecksTest(unittest.TestCase):
    """The collection's own checks: the build of its archive, the sanity tests
    of ansible-test that run without the network, ansible-doc and ansible-lint."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix='ulvo-ansible-checks.')
        cls.collection = os.path.join(cls.work, 'ansible_collections/norvane/ulvo')
        shutil.copytree(os.path.join(SOURCE_DIR, 'ansible'), cls.collection)
        cls.env = dict(os.environ, HOME=os.path.join(cls.work, 'home'), ANSIBLE_NOCOLOR='1',
                       ANSIBLE_COLLECTIONS_PATH=cls.work)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def test_galaxy_builds_the_archive(self):
        built = run(['ansible-galaxy', 'collection', 'build', self.collection, '--output-path',
                     self.work], env=self.env)
        self.assertEqual(built.returncode, 0, built.stdout + built.stderr)
        # The collection carries the version of the project.
        with open(os.path.join(SOURCE_DIR, 'CMakeLists.txt')) as f:
            version = re.search(r'project\(\S+ VERSION (\S+)', f.read()).group(1)
        archive = os.path.join(self.work, 'norvane-ulvo-%s.tar.gz' % version)
        self.assertTrue(os.path.exists(archive), built.stdout)

    def test_install_puts_it_where_ansible_core_looks(self):
        prefix = os.path.join(self.work, 'usr')
        installed = run([os.environ.get('ULVO_CMAKE_COMMAND', 'cmake'), '--install', BINARY_DIR,
                         '--prefix', prefix])
        self.assertEqual(installed.returncode, 0, installed.stdout + installed.stderr)
        system = '/usr/share/ansible/collections'
        env = {k: v for k, v in self.env.items() if k != 'ANSIBLE_COLLECTIONS_PATH'}
        shown = run(['ansible-config', 'dump'], env=env)
        self.assertRegex(shown.stdout, r"COLLECTIONS_PATHS\(default\) = \[.*'%s'" % system)
        env['ANSIBLE_COLLECTIONS_PATH'] = os.path.join(prefix, os.path.relpath(system, '/usr'))
        for module in ('failover', 'accounts_info', 'wait_for_state'):
            found = run(['ansible-doc', '--json', 'norvane.ulvo.' + module], env=env)
            self.assertEqual(found.returncode, 0, found.stderr)

    def test_sanity_tests_that_need_no_network(self):
        # These install their requirements into a virtual environment from the
        # network; each is replaced below where the distribution has the tool.
        needs_network = ['ansible-doc', 'import', 'pep8', 'pylint', 'runtime-metadata',
                         'validate-modules', 'yamllint']
        argv = ['ansible-test', 'sanity', '--local', '--python', '%d.%d' % sys.version_info[:2]]
        for test in needs_network:
            argv += ['--skip-test', test]
        checked = run(argv, cwd=self.collection, env=self.env, timeout=300)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)

    def test_ansible_doc_reads_every_module(self):
        for module in ('failover', 'accounts_info', 'wait_for_state'):
            shown = run(['ansible-doc', '--json', 'norvane.ulvo.' + module], env=self.env)
            self.assertEqual(shown.returncode, 0, shown.stderr)
            doc = json.loads(shown.stdout)['norvane.ulvo.' + module]
            self.assertTrue(doc['doc']['options'], module)
            self.assertTrue(doc['return'], module)

    def test_yamllint(self):
        if not shutil.which('yamllint'):
            self.skipTest('yamllint is not installed')
        linted = run(['yamllint', '-d', '{extends: default, rules: {line-length: {max: 160}}}',
                      self.collection])
        self.assertEqual(linted.returncode, 0, linted.stdout + linted.stderr)

    def test_ansible_lint(self):
        if not shutil.which('ansible-lint'):
            self.skipTest('ansible-lint is not installed')
        linted = run(['ansible-lint', '--offline', '--nocolor'], cwd=self.collection,
                     env=self.env, timeout=300)
        self.assertEqual(linted.returncode, 0, linted.stdout + linted.stderr)


def main():
    global SOURCE_DIR, BINARY_DIR
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    SOURCE_DIR, BINARY_DIR = sys.argv[1], sys.argv[2]
    suites = sys.argv[3:] or ['fleet', 'checks']
    if not shutil.which('ansible-playbook'):
        print('SKIPPED: ansible-core is not installed (scripts/install-deps.sh installs it)')
        return SKIPPED
    if 'fleet' in suites and os.geteuid() != 0:
        print('SKIPPED: the nodes run in private mount namespaces, which needs root')
        return SKIPPED
    loader = unittest.TestLoader()
    suite = unittest.TestSuite()
    for name in suites:
        suite.addTests(loader.loadTestsFromTestCase({'fleet': FleetTest, 'checks': ChecksTest}[name]))
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    return 0 if result.wasSuccessful() else 1


if __name__ == '__main__':
    sys.exit(main())
