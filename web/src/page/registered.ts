// Which commands this application build answers. The generated description lists exactly the
// registered ones, so a view can leave out what the build does not have yet rather than call it.
import { describedArguments } from '../generated/commands';

export function isRegistered(command: string): boolean {
  return Object.prototype.hasOwnProperty.call(describedArguments.commands, command);
}
