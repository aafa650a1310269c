# The distribution's version; pyproject.toml and CMakeLists.txt state the same.
__version__ = "0.1.0"
