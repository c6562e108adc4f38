"""The command line: typer application, its sub-command, callback and entry point."""

import inspect
import subprocess
import sys
from pathlib import Path

import pytest
import typer
from typer.testing import CliRunner

import tervane.cli.cli as cli
from support import StandIn, assert_no_leak, recorded, run_python


@pytest.mark.parametrize(
    "args,lines,code",
    [
        ([], ["Welcome to Tervane!"], 0),
        (["hello"], ["Hello Tervane!"], 0),
        (["hello", "Alice"], ["Hello Tervane!"], 0),
        (["hello", "--user", "Bob"], ["Hello Bob!"], 0),
        (["hello", "Alice", "--user", "Exit"], ["Hello Exit!"], 0),
        (["hello", "--user", ""], ["Hello !"], 0),
        (["hello", "--user", "exit"], ["Will exit now!"], 1),
    ],
)
def test_command_line(args, lines, code):
    result = CliRunner().invoke(cli.app, args)
    assert (result.output.splitlines(), result.exit_code) == (lines, code)


def test_unknown_sub_command_is_the_frameworks_usage_error():
    result = CliRunner().invoke(cli.app, ["bye"])
    assert result.exit_code == 2 and "Welcome" not in result.output


@pytest.mark.parametrize(
    "args,stdout,code",
    [(["hello", "--user", "exit"], "Will exit now!\n", 1), (["hello", "--user", "Exit"], "Hello Exit!\n", 0),
     (["hello", "--user", ""], "Hello !\n", 0), ([], "Welcome to Tervane!\n", 0)],
)
def test_installed_command(args, stdout, code):
    command = Path(sys.executable).parent / "tervane"
    done = subprocess.run([str(command), *args], capture_output=True, text=True)
    assert (done.stdout, done.returncode) == (stdout, code)


def test_hello_from_code_with_user_none(capsys):
    assert cli.hello("Alice", None) is None
    assert capsys.readouterr().out == "Hello Alice!\n"


def test_module_names_and_functions():
    assert [n for n in vars(cli) if not n.startswith("__")] == ["typer", "app", "hello", "main"]
    assert cli.__doc__ is None and cli.typer is typer
    assert cli.main.__doc__ == "Entry point function for the application"
    assert str(inspect.signature(cli.main)) == "()"
    assert cli.hello.__doc__ == "Start MCP service with HTTP transport"
    assert list(inspect.signature(cli.hello).parameters) == ["content", "user"]
    assert cli.hello.__annotations__ == {"content": str, "user": str}
    content, user = cli.hello.__defaults__
    assert (content.default, content.help, user.default, user.help) == ("World", "", "Tervane", "User name")
    callback = cli.app.registered_callback
    assert callback.invoke_without_command is True
    assert (callback.callback.__name__, callback.callback.__doc__) == ("main", "Main entry point for Kestrin CLI")
    assert callback.callback.__annotations__ == {"ctx": typer.Context}
    assert [c.callback for c in cli.app.registered_commands] == [cli.hello]
    assert cli.app.info.help == "Tervane - Quantum Bit Control Command Line Interface"


def test_failed_load_without_typer_is_retried_in_full():
    done = run_python(
        "import sys\n"
        "class Block:\n"
        "    def find_spec(self, name, path=None, target=None):\n"
        "        if name == 'typer' or name.startswith('typer.'):\n"
        "            raise ModuleNotFoundError(\"No module named 'typer'\", name='typer')\n"
        "blocker = Block()\n"
        "sys.meta_path.insert(0, blocker)\n"
        "try:\n"
        "    import tervane.cli.cli\n"
        "except ModuleNotFoundError as e:\n"
        "    print(repr(e), e.name)\n"
        "print('tervane.cli.cli' in sys.modules, 'tervane.cli' in sys.modules)\n"
        "sys.meta_path.remove(blocker)\n"
        "import tervane.cli.cli as cli\n"
        "print(sorted(n for n in vars(cli) if not n.startswith('__')))\n"
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        "ModuleNotFoundError(\"No module named 'typer'\") typer",
        "False True",
        "['app', 'hello', 'main', 'typer']",
    ]


def test_hello_leaks_nothing(capsys):
    assert_no_leak(lambda: cli.hello("Alice", "Bob"))
    assert_no_leak(lambda: cli.hello("Alice", "exit"), raises=typer.Exit)


def test_echo_is_found_before_the_greeting_is_formatted(monkeypatch):
    # typer.echo(f"Hello {user}!"): typer.echo is looked up first.
    events = []
    monkeypatch.setattr(cli, "typer", StandIn(events, "typer"))
    cli.hello("World", recorded(events, "user", "Bob", "__format__"))
    assert events == ["typer.echo", "user.__format__", "echo: Hello Bob!"]
