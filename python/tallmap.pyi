"""A read-only disk-usage analyser: scans, saved scans, labels and mounts."""

import os
import pathlib
from typing import Any, ClassVar, Generator, Optional, Sequence, SupportsIndex, Union, final

from typing_extensions import Never, Self

_Path = Union[str, bytes, os.PathLike[str], os.PathLike[bytes]]
_Id = SupportsIndex

__version__: str

__all__ = ["scan", "live", "load", "mounts", "_cli", "Tree", "Mount", "Label", "Tier", "Event",
           "Reason", "Live"]

def scan(path: _Path, threads: Optional[int] = None) -> Tree:
    """Scans `path` with `threads` threads, or as many as help, with the GIL
    released."""

def live(path: _Path, interval: float = 0.5, threads: Optional[int] = None,
         shown_only: bool = False) -> Live:
    """Scans `path` and keeps following it: see `Event`. `interval` is how
    often, in seconds, a snapshot comes while scanning, and changes after.
    `shown_only`: on Linux, follow only the folders given to `follow`."""

def load(path: _Path) -> Tree:
    """The scan `Tree.save` wrote to `path` (`~` expanded). `ValueError` if
    the file is not one, or is of another version of tallmap."""

def mounts() -> list[Mount]:
    """Every mounted filesystem, with its sizes."""

def _cli() -> int:
    """The `tallmap` console script: the command line, from `sys.argv`."""

@final
class Tree:
    """A scanned tree. Every method takes a folder id."""
    def __new__(cls, _cannot_be_built: Never, /) -> Self: ...
    def __len__(self) -> int: ...
    def __copy__(self) -> Self: ...
    def __deepcopy__(self, memo: Any) -> Self: ...
    def __reduce__(self) -> tuple[Any, tuple[bytes, bytes, int]]: ...
    def name(self, id: _Id) -> str: ...
    def path(self, id: _Id) -> pathlib.Path: ...
    def size(self, id: _Id) -> int: ...
    def own(self, id: _Id) -> int: ...
    def error(self, id: _Id) -> Optional[str]: ...
    def partial(self, id: _Id) -> bool: ...
    def other_device(self, id: _Id) -> bool: ...
    def children(self, id: _Id) -> list[int]: ...
    def find(self, path: _Path) -> Optional[int]: ...
    def files(self, id: _Id) -> list[tuple[str, int]]:
        """Listed from disk now, as the tree keeps only folder totals."""
    def label(self, id: _Id) -> Optional[Label]:
        """What folder `id` is, if a rule knows it, by its name and a look at
        the disk now."""
    def save(self, path: _Path) -> None:
        """Saves the scan as the file `path` (`~` expanded), over any file
        there, for `tallmap.load`."""
    def largest_files(self, /, n: int = 100) -> list[tuple[pathlib.Path, int]]: ...
    def stopped(self, /) -> bool: ...
    def __arrow_c_stream__(self, /, requested_schema: Any = None) -> Any:
        """Every folder as a row, for `pyarrow.table(tree)`, polars, duckdb."""

@final
class Mount:
    """A mounted filesystem."""
    def __new__(cls, _cannot_be_built: Never, /) -> Self: ...
    @property
    def point(self) -> pathlib.Path: ...
    @property
    def fs(self) -> str: ...
    @property
    def hidden(self) -> bool: ...
    @property
    def total(self) -> int: ...
    @property
    def used(self) -> int: ...
    @property
    def free(self) -> int: ...

@final
class Label:
    """What a folder is and how to clean it up."""
    def __new__(cls, _cannot_be_built: Never, /) -> Self: ...
    @property
    def tier(self) -> Tier: ...
    @property
    def text(self) -> str: ...
    @property
    def why(self) -> str: ...

@final
class Tier:
    """How safe deleting a labelled folder is."""
    def __new__(cls, _cannot_be_built: Never, /) -> Self: ...
    System: ClassVar[Tier]
    Cache: ClassVar[Tier]
    Known: ClassVar[Tier]
    def __int__(self) -> int: ...

@final
class Reason:
    """Why changes were missed; `str()` gives the reason in words."""
    def __new__(cls, _cannot_be_built: Never, /) -> Self: ...
    Dropped: ClassVar[Reason]
    IdsWrapped: ClassVar[Reason]
    RootMoved: ClassVar[Reason]
    NoReplay: ClassVar[Reason]
    MustScan: ClassVar[Reason]
    def __int__(self) -> int: ...

class Event:
    """What a live scan reports: one of `Event.Scanning`, `Event.Ready`,
    `Event.Changed`, `Event.Missed`."""
    def __new__(cls, _cannot_be_built: Never, /) -> Self: ...
    @final
    class Scanning(Event):
        __match_args__ = ("tree",)
        def __new__(cls, tree: Tree) -> Self: ...
        @property
        def tree(self) -> Tree: ...
    @final
    class Ready(Event):
        __match_args__ = ("tree",)
        def __new__(cls, tree: Tree) -> Self: ...
        @property
        def tree(self) -> Tree: ...
    @final
    class Changed(Event):
        __match_args__ = ("tree", "changes")
        def __new__(cls, tree: Tree, changes: Sequence[tuple[_Path, int]]) -> Self: ...
        @property
        def tree(self) -> Tree: ...
        @property
        def changes(self) -> list[tuple[pathlib.Path, int]]: ...
    @final
    class Missed(Event):
        __match_args__ = ("reason", "path")
        def __new__(cls, reason: Reason, path: _Path) -> Self: ...
        @property
        def reason(self) -> Reason: ...
        @property
        def path(self) -> pathlib.Path: ...

_Message = Union[Event.Scanning, Event.Ready, Event.Changed, Event.Missed]

@final
class _Next:
    """The awaitable `__anext__` returns."""
    def __await__(self) -> Generator[Any, None, _Message]: ...
    def __iter__(self) -> Generator[Any, None, _Message]: ...
    def __next__(self) -> Any: ...
    def send(self, value: Any) -> Any: ...
    def throw(self, typ: Any, val: Any = None, _tb: Any = None) -> Any:
        """Cancelling, as asyncio does it: passed on to the `get()`."""
    def close(self) -> None: ...

@final
class Live:
    """A live scan: iterate it, sync or async, and `close()` it, or use it as
    a context manager."""
    def __new__(cls, _cannot_be_built: Never, /) -> Self: ...
    def follow(self, ids: Sequence[SupportsIndex]) -> None:
        """With `shown_only`, or where the root's filesystem reports no
        changes, follows only the folders `ids` of the latest tree. Ignored
        otherwise, and while watches that the kernel refused are asked for
        again."""
    def relist(self, ids: Sequence[SupportsIndex]) -> None:
        """Lists the folders `ids` of the latest tree again, and reports what
        changed in them: for folders looked at after `Missed`."""
    def rescan(self, id: SupportsIndex) -> None:
        """Scans folder `id` of the latest tree again, then reports `Changed`;
        0 scans it all again."""
    def follows_all(self) -> bool:
        """Every change below the root is followed, not only those in the
        folders given to `follow`: through one mark on the root's filesystem
        when the process may (as root), else through a watch per folder
        while the kernel has enough."""
    def close(self) -> None:
        """Stops the scan and ends every loop over it. Safe to call again."""
    def __enter__(self) -> Live: ...
    def __exit__(self, *_args: object) -> None: ...
    def __iter__(self) -> Live: ...
    def __next__(self) -> _Message: ...
    def __aiter__(self) -> Live: ...
    def __anext__(self) -> _Next: ...
