// How the page reads the values a command is rejected with: an AppError object
// {code, message, detail}, a plain text, or a failure of the bridge itself.

export interface AppError {
  code: string;
  message: string;
  detail: string;
}

export function isAppError(value: unknown): value is AppError {
  if (typeof value !== 'object' || value === null) return false;
  const v = value as Record<string, unknown>;
  return typeof v.code === 'string' && typeof v.message === 'string' && typeof v.detail === 'string';
}

/** The text to show for a rejection. */
export function errorText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (isAppError(error)) return error.message;
  if (error instanceof Error) return error.message;
  try {
    return JSON.stringify(error) ?? String(error);
  } catch {
    return String(error);
  }
}

/**
 * True when the application does not know the command: the page was built for a newer
 * application, so the user must restart it after the update.
 */
export function isUnknownCommand(error: unknown): boolean {
  const text = errorText(error);
  return /command\s.*not found/i.test(text) || /unknown command/i.test(text);
}
