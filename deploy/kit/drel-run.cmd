@echo off
rem drel-run OUTPUT [ARGUMENT...]: runs the kits drel in batch mode from the
rem kits folder (where config.yml and rules\ are), its report, record and
rem backups into OUTPUT, its console into OUTPUT\console.txt, and exits with
rem drels own code. drel makes a missing OUTPUT itself, for SYSTEM and
rem Administrators only; its parent must exist.
setlocal
if "%~1"=="" (
  echo usage: drel-run OUTPUT [ARGUMENT...] 1>&2
  exit /b 1
)
set "output=%~f1"
shift
set "rest="
:collect
if "%~1"=="" goto run
set rest=%rest% %1
shift
goto collect
:run
cd /d "%~dp0" || exit /b 1
set "exe=drel.exe"
if /i "%PROCESSOR_ARCHITECTURE%"=="AMD64" if exist drel64.exe set "exe=drel64.exe"
if not exist "%output%\" mkdir "%output%" || exit /b 1
rem The lines the record held before this run are not this run's.
set before=0
if exist "%output%\backup\journal.jsonl" for /f %%n in ('type "%output%\backup\journal.jsonl" ^| find /c /v ""') do set before=%%n
> "%output%\record-before" echo %before%
"%exe%" --batch --output "%output%"%rest% > "%output%\console.txt" 2>&1
set code=%errorlevel%
> "%output%\exit-code" echo %code%
exit /b %code%
