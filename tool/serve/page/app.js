// The page of `vantrel-tool serve`: its parts wired to the API (api.js, the
// only part that knows how it reaches the jobs) and to the state, whose one
// render() draws them all.
import * as api from './api.js';
import { backupNews, renderBackups, setupBackups } from './backups.js';
import { renderMemory, setupMemory } from './memory.js';
import { renderPorts, setupPorts } from './ports.js';
import { forgetJobs, noteEvent, renderWith, setBanner, setPorts, setPortsNote } from './state.js';

setupPorts(api);
setupBackups(api);
setupMemory();
renderWith(renderPorts, renderBackups, renderMemory);
api.connect({
  problem: setBanner,
  ports: setPorts,
  portsNote: setPortsNote,
  restart: forgetJobs,
  event: (event) => backupNews(noteEvent(event), event),
});
